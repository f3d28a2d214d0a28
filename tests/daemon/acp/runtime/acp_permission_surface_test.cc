/*
 * Drives a permission surface that puts one agent request to a local prompt broker and to a server
 * at the same time, and checks which answer wins and what the loser is told. In the fixture tests
 * a scripted agent asks, the bridge passes the request to the surface, and the decision travels
 * back to the agent as its JSON reply. The broker, the server and the log are fakes that record
 * their calls, so each test compares those records with the reply. The remaining tests call the
 * surface's static rules, its pending-record builder and the launch preset policy directly,
 * without an agent.
 */
#include "daemon/acp/runtime/acp_permission_surface.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "core/base/round_trip_time.h"
#include "core/async/event.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "tests/daemon/acp/scripted_acp_agent.h"
#include "tests/support/acp_interaction_doubles.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;

// The broker's contract as the surface relies on it: first settlement wins.
class SurfaceBrokerFake final : public IPermissionPromptBroker {
 public:
  explicit SurfaceBrokerFake(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Keeps one handle to the completion under the request id and returns the other, so a later
  // TrySettle on the stored handle wakes whoever awaits the returned one.
  Result<Completion<PermissionSettlement>> Register(PermissionPendingDto prompt,
                                                    std::optional<std::string>) override {
    registered.push_back(prompt);
    Completion<PermissionSettlement> settlement(executor_);
    pending_.emplace(prompt.request_id, settlement);
    // The hook runs after the entry is in the map, so it can already find the prompt, but before
    // the caller holds the completion. Hooks that settle or cancel therefore post their work to
    // the loop instead of doing it inline.
    if (on_register) on_register(prompt.request_id);
    return settlement;
  }
  bool TrySettle(std::string_view request_id, PermissionDecision decision, std::string outcome,
                 std::string source) override {
    auto found = pending_.find(std::string(request_id));
    // An unknown id and an already settled one look the same here: both return false and leave
    // `settled` untouched, so that list holds winning settlements only.
    if (found == pending_.end()) return false;
    Completion<PermissionSettlement> settlement = found->second;
    // Erasing the entry is what makes the first settlement final, since a second call for the same
    // id no longer finds it.
    pending_.erase(found);
    // Must come before the next line, which moves both strings away.
    settled.push_back(outcome + " by " + source);
    return settlement.TrySet(PermissionSettlement{std::move(outcome), std::move(source), std::move(decision)});
  }
  bool TryCorrelate(std::string_view request_id, std::string server_request_id) override {
    // Recorded before the lookup, so the list shows each attempt, even one for a prompt that has
    // already been settled.
    correlated.push_back(server_request_id);
    return pending_.contains(std::string(request_id));
  }

  std::function<void(const std::string& request_id)> on_register;
  std::vector<PermissionPendingDto> registered;
  std::vector<std::string> settled;
  std::vector<std::string> correlated;

 private:
  asio::any_io_executor executor_;
  std::map<std::string, Completion<PermissionSettlement>> pending_;
};

class SurfaceLogFake final : public IPermissionDecisionLog {
 public:
  void Record(const PermissionDecisionRecord& record) override { records.push_back(record); }
  std::vector<PermissionDecisionRecord> records;
};

// The server's side, scripted by the fixture.
class SurfaceServerFake final : public IAcpPermissionServer {
 public:
  using Request = std::function<asio::awaitable<Result<AcpInteractionDecision>>(
      AcpInteractionRequest, std::function<void(const std::string&)>, CancelToken)>;
  using Resolve = std::function<asio::awaitable<Result<void>>(std::string, std::string, AcpInteractionDecision)>;
  // Either callable may be null as long as the matching method is never awaited; calling an empty
  // std::function throws.
  SurfaceServerFake(Request request, Resolve resolve) : request_(std::move(request)), resolve_(std::move(resolve)) {}

  asio::awaitable<Result<AcpInteractionDecision>> RequestAsync(AcpInteractionRequest request,
                                                               std::function<void(const std::string&)> on_request_id,
                                                               CancelToken cancel) override {
    co_return co_await request_(std::move(request), std::move(on_request_id), std::move(cancel));
  }
  asio::awaitable<Result<void>> ResolveAsync(std::string session, std::string request_id,
                                             AcpInteractionDecision decision) override {
    co_return co_await resolve_(std::move(session), std::move(request_id), std::move(decision));
  }

 private:
  Request request_;
  Resolve resolve_;
};

// For literals that are known to parse: the result is unwrapped without a check.
json::JsonElement SurfaceJson(std::string_view text) { return json::ParseElement(text).value(); }

// A hosted agent's permission prompt, asked by the project's scripted ACP
// agent over real pipes, answered by the real interaction bridge, which
// hands it to the surface. The local side and the server are scripted.
class AcpPermissionSurfaceTest : public ::testing::Test {
 protected:
  // How the scripted server behaves once it has recorded the request and announced its id: return
  // `server_decision_`, wait until cancelled, or return an I/O error.
  enum class Server { kAnswers, kHangs, kFails };

  // The broker takes its executor from the agent's loop, so prompts settle on the same loop that
  // runs the agent and the surface. The clock starts at a fixed instant, 490000 hours after the
  // system clock's epoch.
  AcpPermissionSurfaceTest()
      : clock_(std::chrono::system_clock::time_point(std::chrono::hours(490000))),
        broker_(MakeShared<SurfaceBrokerFake>(agent_.io().get_executor())),
        log_(MakeShared<SurfaceLogFake>()) {}

  // Both lambdas capture the fixture and read its state when they are called, so a test can still
  // change `server_` or `server_decision_` after making the surface. The surface must not be used
  // once the fixture is gone.
  std::shared_ptr<AcpPermissionSurface> MakeSurface() {
    auto request_server = [this](AcpInteractionRequest request, std::function<void(const std::string&)> on_id,
                                    CancelToken cancel) -> asio::awaitable<Result<AcpInteractionDecision>> {
      relayed_.push_back(request);
      // The id is announced before the server's behaviour is chosen, so the prompt is correlated
      // with "srv-1" even when the server then hangs or fails.
      if (on_id) on_id("srv-1");
      if (server_ == Server::kAnswers) co_return server_decision_;
      if (server_ == Server::kFails) co_return Error::Make(ErrorReason::kIo, "hub link down");
      // Nothing ever sets this event, so the wait can end only through the token. Reaching the
      // counter below is thus proof that the surface cancelled the server's side.
      Event never(co_await asio::this_coro::executor);
      co_await never.Wait(cancel);
      ++server_waits_cancelled_;
      co_return Error::Cancelled();
    };
    auto resolve_server = [this](std::string session, std::string request_id,
                                    AcpInteractionDecision decision) -> asio::awaitable<Result<void>> {
      // Flattens the call to session/request/outcome/option, with "-" for no option: a one-time
      // allow of option "a" reads "s1/srv-1/allow_once/a".
      resolved_.push_back(session + "/" + request_id + "/" + decision.outcome + "/" +
                          decision.selected_option_id.value_or("-"));
      // Failing on each call shows that the agent's reply does not depend on whether the server
      // accepted the news.
      co_return Error::Make(ErrorReason::kIo, "the server's answer never matters");
    };
    return std::make_shared<AcpPermissionSurface>(
        AcpPermissionSurface::Options{.broker = broker_,
                                      .vendor = "cursor",
                                      .server = MakeShared<SurfaceServerFake>(request_server, resolve_server),
                                      .log = log_},
        clock_);
  }

  // Settles each registered prompt on the loop, as a local interface would.
  void SettleLocally(PermissionSettlement settlement) {
    // Replaces the earlier hook, so each call sets the settlement for the prompts that follow it.
    // Posting lets Register return before the settlement arrives.
    broker_->on_register = [this, settlement](const std::string& id) {
      asio::post(agent_.io(), [this, id, settlement] {
        broker_->TrySettle(id, settlement.decision, settlement.outcome, settlement.source);
      });
    };
  }

  // What the agent received for its permission request.
  std::string AskThroughBridge(const std::shared_ptr<AcpPermissionSurface>& surface, std::string_view options) {
    // The thinnest possible route: it forwards the bridge's request and cancel token to the
    // surface under test and ignores auto-approval notices, so the reply reflects the surface's
    // decision.
    struct SurfaceRoute final : IAcpInteractionRoute {
      explicit SurfaceRoute(std::shared_ptr<AcpPermissionSurface> surface) : surface(std::move(surface)) {}
      boost::asio::awaitable<Result<AcpInteractionDecision>> RequestInteractionAsync(AcpInteractionRequest request,
                                                                                   CancelToken cancel) override {
        co_return co_await surface->RequestAsync(std::move(request), cancel);
      }
      void NotifyAutoApproval(const AcpAutoApprovalNotice&) override {}
      std::shared_ptr<AcpPermissionSurface> surface;
    };
    testing_support::RecordingReaper reaper;
    AcpInteractionBridge::Options bridge_options{.route = MakeShared<SurfaceRoute>(surface)};
    bridge_options.agent_id = "agent-1";
    bridge_options.vendor = "cursor";
    bridge_options.logger = Logger("test.acp.surface");
    AcpInteractionBridge bridge(std::move(bridge_options), reaper);
    // The handler refers to the local bridge, so it is usable only while this function runs. Each
    // call installs a new handler for its own bridge before asking.
    agent_.AnswerRequestsWith(
        [&bridge](AcpRequest request, CancelToken cancel) { return bridge.HandleAsync(std::move(request), cancel); });
    // `options` is spliced in as raw JSON and must be a complete array. The fixed ids and title
    // here are the "s1", "t1" and "Edit a.txt" that the tests later look for in the prompt and the
    // log.
    const std::string params = R"({"sessionId":"s1","toolCall":{"toolCallId":"t1","title":"Edit a.txt","kind":"edit"},)"
                               R"("options":)" +
                               std::string(options) + "}";
    const std::string reply = agent_.ResultOf("ask", R"({"method":"session/request_permission","params":)" + params + "}");
    boost::system::error_code error;
    const boost::json::value frame = boost::json::parse(reply, error);
    if (error || !frame.is_object()) return "bad reply: " + reply;
    // Serializing the parsed value again drops whitespace differences, so tests can compare plain
    // strings. Key order still counts. An error frame has no "result" and comes back as "bad
    // reply: ..." with the whole frame, which makes a failed comparison readable.
    if (const auto* result = frame.get_object().if_contains("result")) return boost::json::serialize(*result);
    return "bad reply: " + reply;
  }

  // Runs the agent's loop until `done` holds; false when it never did.
  template <typename Condition>
  bool PumpUntil(Condition done) {
    // Ten seconds is the upper limit for a condition that never comes true; a condition that holds
    // ends the wait earlier.
    return testing_support::WaitUntil(agent_.io(), done, std::chrono::seconds(10));
  }

  // Turns each record into one line, such as "allow by app for agent-1/s1/cursor/Edit a.txt", so a
  // single comparison covers both the number of records and their fields.
  std::vector<std::string> Logged() const {
    std::vector<std::string> lines;
    for (const PermissionDecisionRecord& record : log_->records) {
      lines.push_back(record.outcome + " by " + record.source + " for " + record.agent_id + "/" + record.session_id +
                      "/" + record.vendor + "/" + record.tool_name);
    }
    return lines;
  }

  testing_support::CapturedLog captured_;
  // Must stay above `broker_`: members are initialized in declaration order, and the broker is
  // built from this agent's loop.
  testing_support::ScriptedAcpAgent agent_;
  testing_support::ManualClock clock_;
  Shared<SurfaceBrokerFake> broker_;
  Shared<SurfaceLogFake> log_;
  // Hanging is the default so that a local answer or a cancellation decides the race unless a test
  // chooses otherwise.
  Server server_ = Server::kHangs;
  AcpInteractionDecision server_decision_;
  std::vector<AcpInteractionRequest> relayed_;
  std::vector<std::string> resolved_;
  int server_waits_cancelled_ = 0;
};

// The id is inserted without escaping, so it must not contain quotes or backslashes. Keys are in
// the order the serialized reply has them.
std::string SurfaceSelected(std::string_view id) {
  return R"({"outcome":{"outcome":"selected","optionId":")" + std::string(id) + "\"}}";
}
constexpr std::string_view kSurfaceCancelled = R"({"outcome":{"outcome":"cancelled"}})";

// The server hangs throughout, so the local settlement wins each race. For each case the test
// checks three views of the same decision: the agent's reply, what the server is told, and the log
// line.
TEST_F(AcpPermissionSurfaceTest, ALocalAnswerFirstPicksAnOfferedOptionAndTellsTheServer) {
  const std::string once_always_reject =
      R"([{"optionId":"a","name":"Allow","kind":"allow_once"},{"optionId":"b","name":"Always","kind":"allow_always"},)"
      R"({"optionId":"c","name":"Reject","kind":"reject_once"}])";
  // Offers only a standing permission. A one-time allow must not be widened into it, so the agent
  // gets a cancellation and the server is told "deny".
  const std::string only_always = R"([{"optionId":"b","name":"Always","kind":"allow_always"}])";
  // With no kinds to choose by, the first option is taken, and the server hears a plain "allow"
  // because there is no kind to name.
  const std::string no_kinds = R"([{"optionId":"p","name":"Proceed"},{"optionId":"q","name":"Also"}])";
  struct Case {
    const char* name;
    std::string options;
    PermissionSettlement settlement;
    std::string reply;
    std::vector<std::string> resolved;
  };
  const PermissionDecision allow{.behavior = "allow"};
  const PermissionDecision remember{.behavior = "allow", .apply_permissions = SurfaceJson("true")};
  // The JSON string "true", not the boolean. It must not count as a request to remember, so the
  // expected pick is "a" (allow_once) and not "b".
  const PermissionDecision not_quite{.behavior = "allow", .apply_permissions = SurfaceJson(R"("true")")};
  const PermissionDecision deny{.behavior = "deny"};
  // Reply and report can differ. For a local deny the agent receives the offered reject option
  // "c", while the server is told "deny/-" with no option. A withdrawn prompt gives the agent the
  // same reply but leaves the server's list empty.
  const std::vector<Case> cases = {
      {"one-time allow", once_always_reject, {"allow", "app", allow}, SurfaceSelected("a"),
       {"s1/srv-1/allow_once/a"}},
      {"remembered allow", once_always_reject, {"allow", "app", remember}, SurfaceSelected("b"),
       {"s1/srv-1/allow_always/b"}},
      {"remember must be the literal true", once_always_reject, {"allow", "app", not_quite}, SurfaceSelected("a"),
       {"s1/srv-1/allow_once/a"}},
      {"one-time allow with only allow_always on offer", only_always, {"allow", "app", allow},
       std::string(kSurfaceCancelled), {"s1/srv-1/deny/-"}},
      {"options without kinds", no_kinds, {"allow", "app", allow}, SurfaceSelected("p"), {"s1/srv-1/allow/p"}},
      {"local deny", once_always_reject, {"deny", "app", deny}, SurfaceSelected("c"), {"s1/srv-1/deny/-"}},
      {"withdrawn is not reported to the server", once_always_reject, {"withdrawn", "agent_gone", deny},
       SurfaceSelected("c"), {}},
  };
  // The fixture is shared by all cases, so the records compared per case are emptied first.
  // `correlated` is left to grow on purpose: the check after the loop expects one "srv-1" for each
  // case.
  for (const Case& c : cases) {
    broker_->registered.clear();
    log_->records.clear();
    relayed_.clear();
    resolved_.clear();
    server_waits_cancelled_ = 0;
    SettleLocally(c.settlement);
    EXPECT_EQ(AskThroughBridge(MakeSurface(), c.options), c.reply) << c.name;
    // Checked without pumping the loop further, so the surface has to have told the server by the
    // time the agent has its reply.
    EXPECT_EQ(resolved_, c.resolved) << c.name;
    // A fatal check, because the lines below index the first element.
    ASSERT_EQ(broker_->registered.size(), 1u) << c.name;
    EXPECT_EQ(broker_->registered[0].agent_id, "agent-1");
    EXPECT_EQ(broker_->registered[0].session_id, "s1");
    EXPECT_EQ(broker_->registered[0].tool_name, "Edit a.txt");
    EXPECT_EQ(broker_->registered[0].tool_use_id, "t1");
    EXPECT_EQ(broker_->registered[0].request_id.size(), 32u);
    EXPECT_EQ(relayed_.size(), 1u) << "relayed to the server at the same time: " << c.name;
    // A withdrawn prompt is logged like any other settlement, although it is not reported to the
    // server.
    EXPECT_EQ(Logged(), std::vector<std::string>{c.settlement.outcome + " by " + c.settlement.source +
                                                 " for agent-1/s1/cursor/Edit a.txt"})
        << c.name;
    // The cancelled wait may unwind only after the agent has its reply, so the loop is run until
    // the counter moves.
    EXPECT_TRUE(PumpUntil([&] { return server_waits_cancelled_ == 1; })) << "the server wait ends once the local answer won: " << c.name;
  }
  EXPECT_EQ(broker_->correlated, std::vector<std::string>(cases.size(), "srv-1"));
}

// No local hook is installed, so only the server can answer. Its decision has to reach the agent
// and also settle the open local prompt, with "server" as the source.
TEST_F(AcpPermissionSurfaceTest, AServerAnswerFirstClosesTheLocalPromptAsTheServersVerdict) {
  const std::string options =
      R"([{"optionId":"a","name":"Allow","kind":"allow_once"},{"optionId":"c","name":"Reject","kind":"reject_once"}])";
  struct Case {
    AcpInteractionDecision decision;
    std::string reply;
    std::string verdict;
  };
  // Both "answered" and "allow_once" count as approval and pass option "a" on. "Allow" does not,
  // because the match is case-sensitive: although "a" is selected, the verdict is "deny" and the
  // agent gets a cancellation.
  const Case cases[] = {
      {{.outcome = "answered", .selected_option_id = "a"}, SurfaceSelected("a"), "allow"},
      {{.outcome = "allow_once", .selected_option_id = "a"}, SurfaceSelected("a"), "allow"},
      {{.outcome = "deny"}, SurfaceSelected("c"), "deny"},
      {{.outcome = "Allow", .selected_option_id = "a"}, std::string(kSurfaceCancelled), "deny"},
  };
  for (const Case& c : cases) {
    broker_->settled.clear();
    log_->records.clear();
    server_ = Server::kAnswers;
    server_decision_ = c.decision;
    EXPECT_EQ(AskThroughBridge(MakeSurface(), options), c.reply) << c.decision.outcome;
    EXPECT_EQ(broker_->settled, std::vector<std::string>{c.verdict + " by server"}) << c.decision.outcome;
    EXPECT_EQ(Logged(), std::vector<std::string>{c.verdict + " by server for agent-1/s1/cursor/Edit a.txt"});
    EXPECT_TRUE(resolved_.empty()) << "the server made the decision; nothing to tell it";
  }
}

TEST_F(AcpPermissionSurfaceTest, AFailingServerLaneDeniesTheLocalPromptAndFailsTheRequest) {
  // A server error must not leave the local prompt open: it is settled as a denial with the server
  // as source, and the agent still gets a well-formed reply.
  server_ = Server::kFails;
  const std::string options = R"([{"optionId":"a","name":"Allow","kind":"allow_once"}])";
  EXPECT_EQ(AskThroughBridge(MakeSurface(), options), kSurfaceCancelled);
  EXPECT_EQ(broker_->settled, std::vector<std::string>{"deny by server"});
  EXPECT_EQ(Logged(), std::vector<std::string>{"deny by server for agent-1/s1/cursor/Edit a.txt"});
}

// The agent's request ending unanswered is no server denial: the prompt is
// withdrawn as the agent's.
TEST_F(AcpPermissionSurfaceTest, CancellingTheCallerWithdrawsTheLocalPrompt) {
  auto surface = MakeSurface();
  CancelSource cancel;
  // Cancels from the loop, once the prompt has been registered. With the server hanging and nobody
  // settling locally, this is the only thing that can end the request.
  broker_->on_register = [&](const std::string&) { asio::post(agent_.io(), [&] { cancel.Cancel(); }); };
  AcpInteractionRequest request{.agent_id = "agent-1", .acp_session_id = "s1", .kind = "permission"};
  auto answer = agent_.Await(surface->RequestAsync(request, cancel.Token()));
  // Two layers are checked: the outer one is whether Await produced a result at all, the inner one
  // is the surface's own Result, which has to be a cancellation error.
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(*answer);
  EXPECT_TRUE(answer->error().IsCancelled());
  EXPECT_EQ(broker_->settled, std::vector<std::string>{"withdrawn by agent_gone"});
  // The request carries no tool name, so the line ends with a bare slash.
  EXPECT_EQ(Logged(), std::vector<std::string>{"withdrawn by agent_gone for agent-1/s1/cursor/"});
}

TEST_F(AcpPermissionSurfaceTest, QuestionsAndUnshowablePromptsGoToTheServerAlone) {
  auto surface = MakeSurface();
  server_ = Server::kAnswers;
  server_decision_ = {.outcome = "answered", .free_text = "blue"};
  // An elicitation asks for a value rather than an approval, so no local prompt is registered and
  // the server's free text comes back unchanged.
  const AcpInteractionRequest question{.agent_id = "agent-1", .acp_session_id = "s1", .kind = "elicitation",
                                       .prompt = "Colour?"};
  auto answer = agent_.Await(surface->RequestAsync(question, CancelToken()));
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->free_text, "blue");
  // Over the local bounds: an agent id of 129 bytes, a tool name of 513.
  for (const auto& [agent, tool] : {std::pair{std::string(129, 'a'), std::string("t")},
                                    std::pair{std::string("agent-1"), std::string(513, 't')}}) {
    // Each pass exceeds one bound and keeps the other value short, so both bounds are tested on
    // their own. The request still succeeds, because the server answers it.
    const AcpInteractionRequest big{.agent_id = agent, .acp_session_id = "s1", .kind = "permission", .tool_name = tool};
    auto relayed = agent_.Await(surface->RequestAsync(big, CancelToken()));
    ASSERT_TRUE(relayed && *relayed);
  }
  // One question plus two oversized prompts. With no local prompt registered there is also nothing
  // to log.
  EXPECT_EQ(relayed_.size(), 3u);
  EXPECT_TRUE(broker_->registered.empty());
  EXPECT_TRUE(log_->records.empty());
}

// Every collaborator is required: a surface's options cannot be made
// without a broker, a server and a log.
static_assert(!std::is_default_constructible_v<AcpPermissionSurface::Options>);
static_assert(!std::is_constructible_v<AcpPermissionSurface::Options, std::shared_ptr<IPermissionPromptBroker>>);

// An approval kind is offered locally only if exactly one option has that kind and its id is
// non-blank and unique in the whole list. Otherwise a local "allow" could not be tied to one
// option.
TEST(AcpPermissionSurfaceRulesTest, PendingRecordsOfferOnlySingleAddressableApprovals) {
  struct Case {
    const char* name;
    std::vector<AcpInteractionOption> options;
    bool once;
    bool always;
  };
  // In the shared-id case "a" names both an allow and a reject option, so selecting "a" would be
  // ambiguous and neither flag is set. Two allow_once options cancel the offer in the same way,
  // even though their ids differ.
  const std::vector<Case> cases = {
      {"one of each", {{"a", "A", {}, "allow_once"}, {"b", "B", {}, "allow_always"}}, true, true},
      {"two allow_once", {{"a", "A", {}, "allow_once"}, {"b", "B", {}, "allow_once"}}, false, false},
      {"blank id", {{" \t", "A", {}, "allow_once"}}, false, false},
      {"empty id", {{"", "A", {}, "allow_once"}}, false, false},
      {"id shared with another option", {{"a", "A", {}, "allow_once"}, {"a", "R", {}, "reject_once"}}, false, false},
      {"none", {}, false, false},
      {"kind is case-sensitive", {{"a", "A", {}, "Allow_Once"}}, false, false},
  };
  testing_support::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::hours(490000)));
  // Never run: the broker needs an executor to be built, but this test registers nothing.
  asio::io_context io;
  AcpPermissionSurface surface({.broker = MakeShared<SurfaceBrokerFake>(io.get_executor()),
                                .vendor = "claude",
                                .server = MakeShared<SurfaceServerFake>(nullptr, nullptr),
                                .log = MakeShared<SurfaceLogFake>()},
                               clock);
  for (const Case& c : cases) {
    EXPECT_EQ(AcpPermissionSurface::HasSingleAddressableOption(c.options, "allow_once"), c.once) << c.name;
    AcpInteractionRequest request{.agent_id = "a1", .acp_session_id = "s1", .kind = "permission",
                                  .options = c.options};
    std::optional<PermissionPendingDto> pending = surface.BuildPending("r1", request);
    ASSERT_TRUE(pending) << c.name;
    EXPECT_EQ(pending->supports_allow_once, c.once) << c.name << ": the vendor's default never applies";
    EXPECT_EQ(pending->supports_allow_always, c.always) << c.name;
    EXPECT_EQ(pending->tool_name, "");
    EXPECT_EQ(pending->vendor, "claude");
    EXPECT_EQ(pending->suggestions, std::nullopt);
    // An exact comparison is possible because the time comes from the injected clock, which this
    // test never advances.
    EXPECT_EQ(pending->requested_at, FormatRoundTripUtc(clock.UtcNow()));
  }
  // Leaving the options unset must give an explicit false as well, not an absent or default value.
  AcpInteractionRequest unset{.agent_id = "a1", .acp_session_id = "s1", .kind = "permission"};
  EXPECT_EQ(surface.BuildPending("r1", unset)->supports_allow_once, false);
}

TEST(AcpPermissionSurfaceRulesTest, SettlementsMapOntoTheOfferedOptions) {
  // The order is deliberate: the reject option comes first and "Always" stands before "Once", so
  // picking "o" shows that the kind decides and not the position.
  const std::vector<AcpInteractionOption> all = {{"r", "Reject", {}, "reject_once"},
                                                 {"w", "Always", {}, "allow_always"},
                                                 {"o", "Once", {}, "allow_once"},
                                                 {"x", "Extra", {}, "allow_session"}};
  // Has no allow_once, so an allow has to fall back. It takes "x" (allow_session) and must pass
  // over allow_always, which needs an explicit wish to remember.
  const std::vector<AcpInteractionOption> extra_first = {{"x", "Extra", {}, "allow_session"},
                                                         {"w", "Always", {}, "allow_always"}};
  struct Case {
    const char* name;
    std::string outcome;
    bool remember;
    std::vector<AcpInteractionOption> options;
    std::string mapped;  // outcome/selected id
  };
  // A remembered allow looks for allow_always first and, if there is none, falls back to another
  // allow kind. Anything but the exact outcome "allow", or an empty offer, maps to a deny without
  // an option.
  const std::vector<Case> cases = {
      {"once preferred", "allow", false, all, "allow_once/o"},
      {"always when remembered", "allow", true, all, "allow_always/w"},
      {"other allow kinds, never always", "allow", false, extra_first, "allow_session/x"},
      {"remembered with no always", "allow", true, {{"x", "Extra", {}, "allow_session"}}, "allow_session/x"},
      {"deny whatever is offered", "deny", true, all, "deny/-"},
      {"withdrawn", "withdrawn", false, all, "deny/-"},
      {"verdicts are exact", "Allow", false, all, "deny/-"},
      {"nothing offered", "allow", false, {}, "deny/-"},
  };
  for (const Case& c : cases) {
    // Outcome and behavior get the same word, so these cases do not show what happens when the two
    // disagree.
    PermissionSettlement settlement{c.outcome, "app", {.behavior = c.outcome}};
    if (c.remember) settlement.decision.apply_permissions = SurfaceJson("true");
    const AcpInteractionDecision mapped = AcpPermissionSurface::MapSettlement(settlement, c.options);
    EXPECT_EQ(mapped.outcome + "/" + mapped.selected_option_id.value_or("-"), c.mapped) << c.name;
    // A selected id has to come with its label; a deny has neither to check.
    if (mapped.selected_option_id) EXPECT_TRUE(mapped.selected_option_label.has_value()) << c.name;
  }
  for (const char* yes : {"allow", "allow_once", "allow_always", "answered"}) {
    EXPECT_TRUE(AcpPermissionSurface::IsAffirmative(std::string(yes))) << yes;
  }
  // Matching is exact, so a different case, an empty string or an unknown word is no approval, and
  // neither is a missing outcome.
  for (const char* no : {"deny", "Allow", "", "cancel"}) EXPECT_FALSE(AcpPermissionSurface::IsAffirmative(std::string(no)));
  EXPECT_FALSE(AcpPermissionSurface::IsAffirmative(std::nullopt));
}

TEST(AcpPermissionSurfaceRulesTest, PresetsApplyOnlyToInteractiveLaunchesOfAcpVendors) {
  // Takes whichever vendor the preset table lists first, so the cases do not depend on a
  // particular name. The list must not be empty.
  const std::string acp_vendor = AcpPermissionPresets::Vendors().front();
  auto command = [&](std::optional<std::string> preset, std::string vendor, LaunchKind kind, bool borrowed) {
    LaunchAgentCommand launch;
    launch.acp_permission_preset = std::move(preset);
    launch.vendor = std::move(vendor);
    launch.kind = kind;
    launch.borrowed = borrowed;
    return launch;
  };
  struct Case {
    LaunchAgentCommand launch;
    std::optional<std::string> refusal;
  };
  // The first case has no preset and passes although it is a borrowed review for "claude": without
  // a preset there is nothing to refuse. In the third case vendor and launch kind are both wrong
  // and the vendor message is expected, so the vendor is checked before the kind. Preset names are
  // case-sensitive, so "Explore" is unknown.
  const std::vector<Case> cases = {
      {command(std::nullopt, "claude", LaunchKind::kReview, true), std::nullopt},
      {command("explore", acp_vendor, LaunchKind::kDefault, false), std::nullopt},
      {command("explore", "claude", LaunchKind::kReview, false),
       "acp_preset_wrong_vendor: a permission preset was supplied for vendor 'claude' — presets apply only to "
       "ACP-hosted agents."},
      {command("explore", acp_vendor, LaunchKind::kReview, false),
       "acp_preset_not_overridable: PR-review launches use a fixed containment; preset selection applies only to "
       "interactive launches."},
      {command("explore", acp_vendor, LaunchKind::kReviewFlow, false),
       "acp_preset_not_overridable: review-flow reviewers run under their own containment posture, so a permission "
       "preset does not apply."},
      {command("explore", acp_vendor, LaunchKind::kDefault, true),
       "acp_preset_not_overridable: a borrowed launch runs in the requester's real checkout, so a permission preset "
       "does not apply."},
      {command("Explore", acp_vendor, LaunchKind::kDefault, false),
       "acp_preset_invalid: unknown preset 'Explore'. Valid values: explore, edit, auto."},
  };
  for (const Case& c : cases) {
    // An empty optional means the launch is accepted. Refusals are compared as whole strings, so a
    // change of wording in the policy has to be made here too.
    EXPECT_EQ(AcpPermissionPresetPolicy::RejectionReason(c.launch), c.refusal)
        << c.launch.vendor.value_or("") << " " << c.launch.acp_permission_preset.value_or("-");
  }
}

}  // namespace
}  // namespace drav
