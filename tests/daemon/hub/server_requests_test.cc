// The server's agent commands, status requests, answered requests and
// relayed decisions, invoked by the loopback server on a real connection.

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "daemon/hub/server_connection.h"
#include "tests/daemon/hub/hub_test_fixture.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::kHubTestDeadline;
using testing_support::WaitUntil;

// Tests build on one order: MakeUnconnected creates the connection, subscribers and answerers are
// put in place, ConnectMade follows, and then server_ invokes methods by name with JSON texts as
// arguments. State that callbacks write is read back through loop_.Do as a copy, so the test body
// does not race with the loop.
class ServerRequestsTest : public testing_support::HubConnectionTest {
 protected:
  // Leaves the connection unstarted so that a test can still subscribe handlers or replace
  // answerers_. The registration tests depend on this gap, because what is subscribed by then
  // decides what the DaemonConnect record advertises.
  void MakeUnconnected() {
    // The address must be in config_ before the next step, which hands config_ to both the
    // connection and its credentials.
    config_.hub.server_url = server_.base_url();
    loop_.Do([&] {
      connection_ = std::make_shared<ServerConnection>(
          loop_.executor(), config_, status_, *agents_, *disabled_sessions_, headless_vendors_, SystemClock(),
          testing_support::HubCredentials(config_, SystemClock(), status_), testing_support::RunEventsPostedBy());
    });
  }

  // The completion of the invocation `id`, once the daemon sent it.
  std::optional<signalr::HubMessage> Completion(const std::string& id) {
    return test_server::WaitForCompletion(server_, id, kHubTestDeadline);
  }

  // The DaemonConnect record the server received first.
  boost::json::object Registration() {
    // Records are searched in order of arrival, so the first registration wins. Its first argument
    // is JSON text that must hold an object; as_object throws on anything else.
    for (const auto& received : server_.Records().messages) {
      if (received.message.target == "DaemonConnect") {
        return boost::json::parse(received.message.arguments.at(0)).as_object();
      }
    }
    // Without a registration the object is empty, and the callers' at() then throws, so a missing
    // record cannot pass as a matching one.
    return {};
  }

  // Looks once at what has arrived and returns at once, where Completion waits up to the deadline.
  // That makes it fit for checking that an answer has not been sent yet.
  bool Completed(const std::string& id) {
    const auto records = server_.Records();
    for (const auto& received : records.messages) {
      if (received.message.type == signalr::MessageType::kCompletion && received.message.invocation_id == id) {
        return true;
      }
    }
    return false;
  }
};

// With the services that are not built, and a daemon without checkouts,
// each request gets its fixed answer.
TEST_F(ServerRequestsTest, UnbuiltServicesGiveTheirDefaultAnswers) {
  MakeUnconnected();
  ConnectMade();
  struct Case {
    const char* method;
    const char* argument;
    const char* answer;  // the expected result, as JSON
  };
  // Shared by RunQuestion and RunQuestionV2. Its category "design" and id "q7" come back inside
  // the V2 answer's failure member.
  const char* question = R"({"eval_run_id":"r","question":{"category":"design","id":"q7","text":"t","prompt":"p"},"index":0,"total":1})";
  // An object in the answer column lists just the members to check. "null" stands for a completion
  // without a result or with a null one, as the two cancel requests give. Arguments are JSON
  // texts, hence the quotes inside the ProbeBorrowSource path.
  const Case cases[] = {
      {"PrepareEval", R"({"eval_run_id":"r","session_id":"s","model":"m","questions":[]})",
       R"({"success":false,"error":"no handler"})"},
      {"RunQuestion", question, R"({"success":false,"error":"no handler"})"},
      {"FinalizeEval", R"({"eval_run_id":"r","verdicts":[],"model":"m"})", R"({"success":false,"error":"no handler"})"},
      {"CancelEval", R"({"eval_run_id":"r"})", "null"},
      {"RunHeadlessPrompt", R"({"request_id":"h1","harness":"claude","model":"m","prompt":"p"})",
       R"({"started":false,"error":"no handler"})"},
      {"CancelHeadlessPrompt", R"({"request_id":"h1"})", "null"},
      {"RunQuestionV2", question,
       R"({"failure":{"category":"design","question_id":"q7","code":"chat_error"},"error":"no handler"})"},
      {"FinalizeEvalV2", R"({"eval_run_id":"r"})", R"({"success":false,"error":"no handler"})"},
      {"ResolveReviewerModel",
       R"({"request_id":"m1","vendor":"codex","requested_model":"x","expected_policy_version":"v"})",
       R"({"request_id":"m1","vendor":"codex","policy_version":"reviewer_model_resolve_v1","disposition":"unavailable"})"},
      {"FindRepoForRemote", R"({"owner":"o","repo":"r","candidate_paths":[]})", "[]"},
      {"ProbeBorrowSource", R"("/srv/work")", R"({"can_borrow":false,"reason":"no handler"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string id = server_.InvokeClient(c.method, {c.argument}, /*expect_result=*/true);
    const std::optional<signalr::HubMessage> completion = Completion(id);
    ASSERT_TRUE(completion);
    ASSERT_FALSE(completion->error) << *completion->error;
    // An absent result is read as JSON null, so it can be compared with the "null" rows without a
    // special case.
    const boost::json::value got = boost::json::parse(completion->result.value_or("null"));
    const boost::json::value want = boost::json::parse(c.answer);
    // Null and array answers are compared whole: FindRepoForRemote must give exactly an empty
    // array.
    if (!want.is_object()) {
      EXPECT_EQ(got, want);
      continue;
    }
    // Every member the default names; the others are empty, zero or false.
    ASSERT_TRUE(got.is_object()) << completion->result.value_or("");
    for (const auto& [key, value] : want.as_object()) {
      // A missing key is read as null, which differs from every value in the table, so the check
      // fails and names the key instead of throwing. Nested objects must match entirely, such as
      // the three members of "failure".
      EXPECT_EQ(got.as_object().contains(key) ? got.as_object().at(key) : boost::json::value(), value) << key;
    }
  }
}

// An answered request that takes long runs beside the commands that follow
// it; its answer goes back when it is done. An answer that fails fails its
// invocation.
TEST_F(ServerRequestsTest, ALongRequestDoesNotHoldUpTheCommandsAfterIt) {
  MakeUnconnected();
  std::shared_ptr<Event> release;
  std::vector<std::string> inputs;
  // A prompt that waits for the test; an index that cannot be read.
  struct HeldPrompts final : IHeadlessPromptRequests {
    // The same event the test holds; setting it there lets RunAsync go on.
    std::shared_ptr<Event> release;
    asio::awaitable<HeadlessPromptResponse> RunAsync(RunHeadlessPromptArgs args) override {
      co_await release->Wait({});
      // Echoes the prompt so the test can tell that the answer was built from its own argument:
      // "hi" goes in and comes back as text.
      co_return HeadlessPromptResponse{.started = true, .text = args.prompt};
    }
    asio::awaitable<void> CancelAsync(CancelHeadlessPromptArgs) override { co_return; }
  };
  struct UnreadableIndex final : ILocalSourceRequests {
    testing_support::NoLocalSources none;
    asio::awaitable<ReviewerModelResolveResponseV1> ResolveReviewerModelAsync(
        ReviewerModelResolveRequestV1 request) override {
      // A plain return passes on the awaitable of `none`, which is a member and so lives as long
      // as this object.
      return none.ResolveReviewerModelAsync(std::move(request));
    }
    asio::awaitable<Result<std::vector<std::string>>> FindRepoForRemoteAsync(FindRepoForRemoteRequest) override {
      // The failure travels as an error Result, not as an exception, and its text must reach the
      // server in the completion's error.
      co_return Error::Make(ErrorReason::kIo, "index unreadable");
    }
    asio::awaitable<BorrowProbeResult> ProbeBorrowSourceAsync(std::string directory) override {
      return none.ProbeBorrowSourceAsync(std::move(directory));
    }
  };
  loop_.Do([&] {
    // The event needs the loop's executor, and it must exist before it is copied into the prompts
    // below.
    release = std::make_shared<Event>(loop_.executor());
    Shared<HeldPrompts> prompts = MakeShared<HeldPrompts>();
    prompts->release = release;
    answerers_ = testing_support::TestRequestAnswerers(MakeShared<UnreadableIndex>(), prompts);
    auto steering = MakeShared<testing_support::ScriptedSteering>();
    // The lambda is a coroutine, so its captures live in the closure, not in the coroutine frame.
    // Storing it in steering keeps them valid while a call runs.
    steering->input = [&inputs](SendInputCommand command) -> asio::awaitable<void> {
      inputs.push_back(command.text);
      co_return;
    };
    connection_->SubscribeSteering(steering);
  });
  ConnectMade();
  const std::string prompt =
      server_.InvokeClient("RunHeadlessPrompt", {R"({"request_id":"h1","harness":"claude","model":"m","prompt":"hi"})"},
                           /*expect_result=*/true);
  // Sent after the prompt and without asking for a result; its arrival in `inputs` is the proof
  // that the held prompt does not block the queue.
  server_.InvokeClient("SendInput", {R"({"agent_id":"a1","text":"after"})"});
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<std::string> seen;
    loop_.Do([&] { seen = inputs; });
    return seen == std::vector<std::string>{"after"};
  }));
  // Meaningful only after the wait above: "after" has been handled while the earlier prompt is
  // still held by the event.
  EXPECT_FALSE(Completed(prompt));
  loop_.Do([&] { release->Set(); });
  const auto answer = Completion(prompt);
  ASSERT_TRUE(answer);
  const boost::json::value result = boost::json::parse(answer->result.value_or("null"));
  EXPECT_EQ(result.at("started"), true);
  EXPECT_EQ(result.at("text"), "hi");

  const auto failed = Completion(
      server_.InvokeClient("FindRepoForRemote", {R"({"owner":"o","repo":"r","candidate_paths":[]})"}, true));
  ASSERT_TRUE(failed);
  // A missing error becomes an empty string, in which the search finds nothing, so a successful
  // completion fails this check too.
  EXPECT_NE(failed->error.value_or("").find("index unreadable"), std::string::npos);

  // An argument that does not bind fails its invocation with the reader's reason.
  const auto unbound = Completion(server_.InvokeClient("FindRepoForRemote", {R"({"owner":7})"}, true));
  ASSERT_TRUE(unbound);
  EXPECT_NE(unbound->error.value_or("").find("Path: $.owner"), std::string::npos) << unbound->error.value_or("");
}

// A command whose subscriber throws is logged with its method and the link
// carries on; arguments that do not bind are dropped; each command reaches
// its subscriber with its arguments.
TEST_F(ServerRequestsTest, AgentCommandsReachTheirSubscribersGuarded) {
  MakeUnconnected();
  std::vector<std::string> seen;
  loop_.Do([&] {
    auto steering = MakeShared<testing_support::ScriptedSteering>();
    steering->input = [](SendInputCommand) -> asio::awaitable<void> {
      // The co_return below is not reached, but it makes the lambda a coroutine. The exception
      // therefore comes out when the awaitable is awaited; without it the call itself would throw.
      throw std::runtime_error("input lane closed");
      co_return;
    };
    steering->raw_input = [&seen](SendRawInputCommand c) -> asio::awaitable<void> {
      seen.push_back("raw " + c.agent_id + " " + c.data);
      co_return;
    };
    steering->special_key = [&seen](std::string agent, std::string key) -> asio::awaitable<void> {
      seen.push_back("key " + agent + " " + key);
      co_return;
    };
    steering->resize = [&seen](ResizeTerminalCommand c) -> asio::awaitable<void> {
      seen.push_back("resize " + c.agent_id + " " + std::to_string(c.cols) + "x" + std::to_string(c.rows));
      co_return;
    };
    steering->compact = [&seen](CompactAgentCommand c) -> asio::awaitable<void> {
      seen.push_back("compact " + c.agent_id);
      co_return;
    };
    connection_->SubscribeSteering(steering);
  });
  ConnectMade();
  // The two bad commands go first, a handler that throws and then a width that is not a number, so
  // the four good ones show that neither stopped the link.
  server_.InvokeClient("SendInput", {R"({"agent_id":"a1","text":"x"})"});
  server_.InvokeClient("ResizeTerminalAggregate", {R"({"agent_id":"a1","cols":"wide"})"});
  server_.InvokeClient("SendRawInput", {R"({"agent_id":"a1","data":"\u001b[A","dispatch_id":"00000000-0000-0000-0000-000000000000"})"});
  // Two separate arguments, each a JSON text of its own, unlike the single object the other
  // commands take.
  server_.InvokeClient("SendSpecialKey", {R"("a1")", R"("Escape")"});
  server_.InvokeClient("ResizeTerminalAggregate", {R"({"agent_id":"a1","cols":120,"rows":40})"});
  server_.InvokeClient("CompactAgent", {R"({"agent_id":"a1","dispatch_id":"00000000-0000-0000-0000-000000000000"})"});
  // The whole list must match in sending order. The unbindable resize leaves no entry, so one
  // "resize" line is expected, with 120 columns by 40 rows.
  const std::vector<std::string> expected = {"raw a1 \x1b[A", "key a1 Escape", "resize a1 120x40", "compact a1"};
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<std::string> now;
    loop_.Do([&] { now = seen; });
    return now == expected;
  }));
  EXPECT_TRUE(log_.Contains("Hub method 'SendInput' handler threw — invocation dropped"));
  // Subscribed raw input and compaction are advertised.
  EXPECT_EQ(Registration().at("supports_raw_input"), true);
  EXPECT_EQ(Registration().at("capabilities"), boost::json::parse(R"(["compact/1"])"));
  EXPECT_TRUE(log_.Contains("Hub method 'ResizeTerminalAggregate': arguments do not bind"));
  loop_.Do([&] { EXPECT_TRUE(connection_->Ready()); });
}

// A status request completes before its report is built; a report that
// fails is logged with the request's method.
TEST_F(ServerRequestsTest, StatusRequestsCompleteBeforeTheirReport) {
  MakeUnconnected();
  std::shared_ptr<Event> release;
  std::vector<std::string> nonces;
  loop_.Do([&] {
    // Created before the handler below copies the pointer; a copy taken earlier would be null.
    release = std::make_shared<Event>(loop_.executor());
    // The correlated request waits for the test; the plain one fails.
    auto commands = MakeShared<testing_support::ScriptedAgentCommands>();
    commands->status_report = [release, &nonces](std::optional<std::string> nonce) -> asio::awaitable<void> {
      if (!nonce) throw std::runtime_error("no agents table");
      co_await release->Wait({});
      nonces.push_back(*nonce);
    };
    connection_->SubscribeAgentCommands(commands);
  });
  ConnectMade();
  EXPECT_EQ(Registration().at("supports_correlated_status_reports"), true);
  // No steering is subscribed in this test, so raw input is not advertised, in contrast to the
  // test with a raw input handler.
  EXPECT_EQ(Registration().at("supports_raw_input"), false);
  const auto completion = Completion(server_.InvokeClient("RequestStatusReport2", {R"({"nonce":"n-1"})"}, true));
  ASSERT_TRUE(completion);
  // The completion has arrived although the handler is still waiting on the event, so the answer
  // cannot depend on the finished report.
  loop_.Do([&] { EXPECT_TRUE(nonces.empty()); });
  loop_.Do([&] { release->Set(); });
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<std::string> now;
    loop_.Do([&] { now = nonces; });
    return now == std::vector<std::string>{"n-1"};
  }));
  ASSERT_TRUE(Completion(server_.InvokeClient("RequestStatusReport", {}, true)));
  // Polled, because the completion may arrive before the report has run and failed. Without an
  // argument the nonce is empty, which is the case the handler throws on.
  ASSERT_TRUE(WaitUntil([&] { return log_.Contains("Hub method 'RequestStatusReport' handler threw"); }));
}

// Every request has its answering service: a connection cannot be started
// without the answerers (the call that starts it does not compile without
// them), and with them it can.
template <typename Connection>
concept StartsWithoutAnswerers = requires(Connection& connection) {
  // The call is only checked for validity and is not executed. Because it depends on the template
  // parameter, an invalid call makes the concept false instead of breaking the build.
  connection.ConnectAsync(CancelToken{});
};
template <typename Connection>
concept StartsWithAnswerers = requires(Connection& connection, ServerRequestAnswerers answerers) {
  connection.ConnectAsync(CancelToken{}, std::move(answerers));
};
TEST(ServerRequestsStartTest, EveryRequestNeedsItsAnsweringService) {
  static_assert(!StartsWithoutAnswerers<ServerConnection>);
  // Guards the assertion above, which would also hold if ConnectAsync could not be called at all.
  static_assert(StartsWithAnswerers<ServerConnection>);
}

// Relayed decisions complete the prompts that wait for them.
TEST_F(ServerRequestsTest, RelayedDecisionsCompleteTheirPendingPrompts) {
  MakeUnconnected();
  ConnectMade();
  std::vector<std::string> resolved;
  loop_.Do([&] {
    // The connection and the list are passed as parameters because the closure is a temporary:
    // captures would be gone when the coroutine resumes, while its parameters are kept in the
    // frame.
    Spawn(loop_.executor(), "permission waiter", [](ServerConnection& connection,
                                                    std::vector<std::string>& out) -> asio::awaitable<void> {
      Result<PermissionDecision> decision =
          co_await connection.relays().pending_permissions().AwaitDecisionAsync("p1", {});
      out.push_back(decision ? "p1 " + decision->behavior : "p1 failed");
    }(*connection_, resolved));
    Spawn(loop_.executor(), "interaction waiter", [](ServerConnection& connection,
                                                     std::vector<std::string>& out) -> asio::awaitable<void> {
      auto decision = co_await connection.relays().pending_interactions().AwaitDecisionAsync("i1", {});
      out.push_back(decision ? "i1" : "i1 failed");
    }(*connection_, resolved));
  });
  // Both waiters must be registered before the decisions are sent, so that each decision finds its
  // prompt waiting.
  ASSERT_TRUE(WaitUntil([&] {
    size_t waiting = 0;
    loop_.Do([&] {
      waiting = connection_->relays().pending_permissions().WaiterCount() +
                connection_->relays().pending_interactions().WaiterCount();
    });
    return waiting == 2;
  }));
  server_.InvokeClient("AcpInteractionResolved", {R"({"request_id":"i1","decision":{}})"});
  server_.InvokeClient("PermissionResolved", {R"({"request_id":"p1","decision":{"behavior":"allow"}})"});
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<std::string> now;
    loop_.Do([&] { now = resolved; });
    // The two coroutines may finish in either order; sorting puts "i1" before "p1 allow" whichever
    // came first.
    std::sort(now.begin(), now.end());
    return now == std::vector<std::string>{"i1", "p1 allow"};
  }));
}

}  // namespace
}  // namespace drav
