// Permission prompts, agent interactions and ACP bindings relayed through
// the loopback test server.

#include <atomic>
#include <mutex>

#include "daemon/hub/server_connection.h"
#include "tests/daemon/hub/hub_report_test_support.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using test_server::InvocationAnswer;
using testing_support::kHubTestDeadline;

// The relay treats this refusal as temporary and asks again; once its retries are used up, the
// caller gets this text unchanged.
constexpr std::string_view kOwningSession = "HubException: the server is not the owning session yet";

class PermissionRelayTest : public testing_support::HubReportTest {
 protected:
  // The default id has braces, hyphens and capitals, so a test can tell the canonical form from
  // the form the caller gave.
  AcpInteractionRequest Interaction(std::string session_id = "{0F8FAD5B-D9CB-469F-A165-70867728950E}") {
    AcpInteractionRequest request;
    request.agent_id = "a-1";
    request.acp_session_id = std::move(session_id);
    request.kind = "permission";
    return request;
  }
};

// One first call and six retries make seven calls in both rounds. With 6 refusals the seventh call
// returns "req-1"; with 7 it is refused as well, and the refusal becomes the caller's error.
TEST_F(PermissionRelayTest, OwnershipRepliesAreRetriedSixTimes) {
  for (int refusals : {6, 7}) {
    SCOPED_TRACE(refusals);
    // Each round has its own server, clock and connection, so neither call counts nor elapsed time
    // carry over from the round before.
    test_server::TestHubServer server;
    ASSERT_TRUE(server.Start());
    auto calls = std::make_shared<std::atomic<int>>(0);
    server.AnswerInvocations("RequestPermission2", [calls, refusals](const signalr::HubMessage&) {
      // The counter is compared before it goes up: with 6 refusals the values 0 to 5 are refused
      // and the value 6 gets the request id.
      if ((*calls)++ < refusals) return InvocationAnswer{.error = std::string(kOwningSession)};
      return InvocationAnswer{.result = R"("req-1")"};
    });
    testing_support::ManualClock clock;
    std::shared_ptr<ServerConnection> connection;
    config_.hub.server_url = server.base_url();
    // The connection is built on the loop thread, as MakeConnection does it, but with this round's
    // clock and server. The clock is declared first because it must outlive the connection that
    // waits on it.
    loop_.Do([&] {
      connection = std::make_shared<ServerConnection>(
          loop_.executor(), config_, status_, *agents_, *disabled_sessions_, headless_vendors_, clock,
          testing_support::HubCredentials(config_, clock, status_), testing_support::RunEventsPostedBy());
    });
    ASSERT_TRUE(loop_.Run([&]() -> boost::asio::awaitable<Result<void>> {
      co_return co_await connection->ConnectAsync({}, answerers_);
    }));
    auto begun = Start([&] {
      return connection->relays().BeginPermissionRequestAsync("s-1", "Bash", std::nullopt, std::nullopt, {}, {});
    });
    // The retry waits run on this round's clock, which moves only here. PumpUntil would not help,
    // since it advances the fixture's manual_clock_, which this connection does not use.
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] {
          // A wait of zero only polls the future, so the clock stops moving once the request has
          // its outcome.
          if (begun.wait_for(0s) == std::future_status::ready) return true;
          clock.Advance(100ms);
          return false;
        },
        kHubTestDeadline));
    const Result<std::string> request_id = begun.get();
    if (refusals == 6) {
      ASSERT_TRUE(request_id) << request_id.error().message;
      EXPECT_EQ(*request_id, "req-1");
    } else {
      ASSERT_FALSE(request_id);
      EXPECT_EQ(request_id.error().message, kOwningSession);
    }
    EXPECT_EQ(calls->load(), 7);
    // TearDown looks after connection_ alone, so this local connection is disposed of and released
    // on the loop here, before its clock and server go out of scope.
    loop_.Run([&]() -> boost::asio::awaitable<void> { co_await connection->DisposeAsync(); });
    loop_.Do([&] { connection.reset(); });
  }
  // The fixture's log spans both rounds, and each of them gets as far as the sixth retry.
  EXPECT_TRUE(log_.Contains("RequestPermission for session s-1 interrupted by a connection drop (retry 6)"));
}

TEST_F(PermissionRelayTest, AnAbandonedPromptIsNeverSent) {
  // The connection is made but not yet connected, so the request started next has to wait and can
  // be abandoned before it is sent.
  MakeConnection(server_.base_url(), &manual_clock_);
  // Atomic because the test thread sets it while the relay reads it through the callback on the
  // loop.
  std::atomic<bool> abandoned = false;
  auto begun = Start([&] {
    return connection_->relays().BeginPermissionRequestAsync("s-1", "Bash", std::nullopt, std::nullopt, {},
                                                    [&] { return abandoned.load(); });
  });
  abandoned = true;  // settled locally while the relay waits for the connection
  const Result<void> connected = loop_.Run(
      [&]() -> boost::asio::awaitable<Result<void>> { co_return co_await connection_->ConnectAsync({}, answerers_); });
  ASSERT_TRUE(connected);
  // This connection runs on the manual clock, so a timed wait inside the relay ends only when the
  // test advances it.
  ASSERT_TRUE(PumpUntil([&] { return begun.wait_for(0s) == std::future_status::ready; }));
  const Result<std::string> result = begun.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, PermissionRequestReason::kPermissionRequestAbandoned);
  EXPECT_EQ(result.error().message, kPermissionRequestAbandonedMessage);
  // The error alone would not show that the server was spared the prompt; the count of zero does.
  EXPECT_EQ(Count("RequestPermission2"), 0u);
}

TEST_F(PermissionRelayTest, APermissionDecisionThatCameFirstIsKept) {
  AnswerResult("RequestPermission2", R"("req-7")");
  Connect();
  // The server's decision arrives before anyone waits for it.
  loop_.Do([&] { EXPECT_TRUE(connection_->relays().pending_permissions().Resolve("req-7", PermissionDecision{.behavior = "allow"})); });
  // The request gets "req-7" from the server and finds the decision already stored under that id,
  // so it completes with no further message. If Resolve dropped decisions for ids nobody waits on
  // yet, this call would run into the deadline.
  auto decided = Start([&] {
    return connection_->relays().RequestPermissionAsync("s-1", "Bash", *json::ParseElement(R"({"command":"ls"})"), std::nullopt, {});
  });
  const Result<PermissionDecision> decision = Await(decided);
  ASSERT_TRUE(decision) << decision.error().message;
  EXPECT_EQ(decision->behavior, "allow");
  // The request travels as one object, and the tool input stays nested JSON inside it rather than
  // becoming a string.
  const auto sent = Invocations("RequestPermission2").at(0)[0].as_object();
  EXPECT_EQ(sent.at("session_id"), "s-1");
  EXPECT_EQ(sent.at("tool_input").as_object().at("command"), "ls");
}

// A cancelled or timed-out interaction is settled on the server in the
// background under the canonical session id; during shutdown it is not.
TEST_F(PermissionRelayTest, AnAbandonedInteractionIsSettledOnTheServer) {
  AnswerResult("AcpRequestInteraction", R"("req-1")");
  // With no answer to the settling call, the interactions below can end in time only if they do
  // not wait for it.
  NeverAnswer("RespondToPermission2");
  MakeConnection(server_.base_url());
  // ConnectAsync receives this token, and cancelling it near the end of the test is what puts the
  // connection into shutdown.
  CancelSource stopping;
  ASSERT_TRUE(loop_.Run([&]() -> boost::asio::awaitable<Result<void>> {
    co_return co_await connection_->ConnectAsync(stopping.Token(), answerers_);
  }));
  struct Case {
    std::string session_id;
    bool by_timeout;
    std::string settled_session;
    std::string settled_by;
  };
  // A GUID loses its braces and hyphens and is lower-cased; any other id is only trimmed, so "
  // not-a-guid " becomes "not-a-guid". The last column tells which of the two tokens ended the
  // wait.
  const std::vector<Case> cases = {
      {"{0F8FAD5B-D9CB-469F-A165-70867728950E}", true, "0f8fad5bd9cb469fa16570867728950e", "timeout"},
      {"  not-a-guid ", false, "not-a-guid", "cancel"},
  };
  size_t settled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session_id);
    CancelSource cancel;
    CancelSource timeout;
    std::promise<std::string> heard;
    auto decided = Start([&] {
      return connection_->relays().RequestAcpInteractionAsync(
          Interaction(c.session_id), cancel.Token(), [&](const std::string& id) { heard.set_value(id); },
          timeout.Token());
    });
    // Waiting for the id first makes sure the server has accepted the interaction, so there is a
    // request to settle when the token fires.
    EXPECT_EQ(heard.get_future().get(), "req-1");
    loop_.Do([&] { (c.by_timeout ? timeout : cancel).Cancel(); });
    const Result<AcpInteractionDecision> result = Await(decided);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().IsCancelled());
    // The settling message goes out in the background and may arrive after the result, hence the
    // wait. Each row adds one message, so the expected count goes 1, 2.
    ASSERT_TRUE(WaitForCount("RespondToPermission2", ++settled));
    const auto sent = Invocations("RespondToPermission2").back()[0].as_object();
    EXPECT_EQ(sent.at("session_id"), c.settled_session.c_str());
    EXPECT_EQ(sent.at("request_id"), "req-1");
    EXPECT_EQ(sent.at("behavior"), "cancel");
    EXPECT_EQ(sent.at("settled_by"), c.settled_by.c_str());
    // A late decision for the abandoned id is dropped.
    loop_.Do([&] {
      EXPECT_FALSE(connection_->relays().pending_interactions().Resolve("req-1", AcpInteractionDecision{.outcome = "selected"}));
    });
  }

  loop_.Do([&] { stopping.Cancel(); });
  CancelSource cancel;
  auto decided = Start([&] { return connection_->relays().RequestAcpInteractionAsync(Interaction(), cancel.Token()); });
  // The two rows above sent one interaction each, and this is the third. It must reach the server
  // before the cancel, or there would be nothing that could have been settled.
  ASSERT_TRUE(WaitForCount("AcpRequestInteraction", 3));
  loop_.Do([&] { cancel.Cancel(); });
  EXPECT_FALSE(Await(decided));
  // An empty task passes through the loop, so work queued ahead of it has had its turn before the
  // count is read.
  loop_.Do([] {});
  EXPECT_EQ(Count("RespondToPermission2"), settled);
}

// An interaction answered elsewhere is told to the server once: the wait
// for the server's answer ends with that answer, so its waiter stopping
// afterwards gives nothing up (no "cancel" follows the answer).
TEST_F(PermissionRelayTest, AnInteractionAnsweredElsewhereIsToldOnceAndItsWaitEndsWithTheAnswer) {
  AnswerResult("AcpRequestInteraction", R"("req-1")");
  Connect();
  const AcpInteractionDecision local{
      .outcome = "allow_once", .selected_option_id = "allow", .selected_option_label = "Allow"};
  // This token belongs to the waiter and is cancelled only after the answer has ended the wait.
  CancelSource cancel;
  std::promise<std::string> heard;
  auto decided = Start([&] {
    return connection_->relays().RequestAcpInteractionAsync(Interaction(), cancel.Token(),
                                                            [&](const std::string& id) { heard.set_value(id); });
  });
  ASSERT_EQ(heard.get_future().get(), "req-1");
  // The call tells the server and also ends the local wait. It names session "s-1" while the
  // interaction has another session id, so the wait is matched by the request id.
  auto told = Start([&] { return connection_->relays().ResolveAcpInteractionAsync("s-1", "req-1", local); });
  EXPECT_EQ(Await(told).kind, RespondOutcomeKind::kDelivered);
  const Result<AcpInteractionDecision> ended = Await(decided);
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_EQ(*ended, local);
  // If the wait were still registered, this cancel would send a RespondToPermission2 of its own,
  // and the count at the end would be 2.
  loop_.Do([&] { cancel.Cancel(); });

  // A later interaction given up is settled once; the connection carried
  // everything sent before it.
  CancelSource later;
  std::promise<std::string> later_heard;
  auto given_up = Start([&] {
    return connection_->relays().RequestAcpInteractionAsync(Interaction(), later.Token(),
                                                            [&](const std::string& id) { later_heard.set_value(id); });
  });
  ASSERT_EQ(later_heard.get_future().get(), "req-1");
  loop_.Do([&] { later.Cancel(); });
  EXPECT_FALSE(Await(given_up));
  ASSERT_TRUE(WaitForCount("RespondToPermission2", 1));
  // The answer went out as RespondToPermission, and giving up the later interaction as
  // RespondToPermission2, so one of each is the full tally.
  EXPECT_EQ(Count("RespondToPermission"), 1u);
  EXPECT_EQ(Count("RespondToPermission2"), 1u);
  loop_.Do([&] { EXPECT_EQ(connection_->relays().pending_interactions().WaiterCount(), 0u); });
}

// SettleAsync calls RespondToPermission2 first and turns to RespondToPermission only when the
// server does not know the newer method. Any other error is classified as it stands, without a
// second call.
TEST_F(PermissionRelayTest, SettleFallsBackAndClassifiesFailures) {
  // The answer callbacks and the test body share the two answers below, and the mutex keeps a
  // callback from reading one while a row replaces it.
  std::mutex mutex;
  std::optional<InvocationAnswer> settle_answer;
  std::optional<InvocationAnswer> respond_answer = InvocationAnswer{};
  Answer("RespondToPermission2", [&] {
    std::lock_guard lock(mutex);
    return settle_answer;
  });
  Answer("RespondToPermission", [&] {
    std::lock_guard lock(mutex);
    return respond_answer;
  });
  Connect();
  const PermissionDecision deny{.behavior = "deny", .updated_input = *json::ParseElement(R"({"a":1})"), .message = "no"};
  struct Case {
    std::string name;
    std::optional<InvocationAnswer> settle;
    std::optional<InvocationAnswer> respond;
    RespondOutcomeKind expected;
    size_t responds;  // RespondToPermission sent so far
  };
  // The last column is a running total: 0, 0, 0, then 1 and 2 for the rows whose server lacks the
  // newer method. "boom" is a plain failure and causes no fallback. The two "no longer pending"
  // texts differ in wording, so the phrase inside the message decides, not the whole text.
  const std::vector<Case> cases = {
      {"delivered", InvocationAnswer{}, InvocationAnswer{}, RespondOutcomeKind::kDelivered, 0},
      {"no longer pending", InvocationAnswer{.error = "HubException: request is no longer pending"}, InvocationAnswer{},
       RespondOutcomeKind::kNoLongerPending, 0},
      {"failed", InvocationAnswer{.error = "HubException: boom"}, InvocationAnswer{}, RespondOutcomeKind::kFailed, 0},
      {"old server", InvocationAnswer{.error = test_server::UnknownMethodError("RespondToPermission2")},
       InvocationAnswer{}, RespondOutcomeKind::kDelivered, 1},
      {"old server, gone", InvocationAnswer{.error = test_server::UnknownMethodError("RespondToPermission2")},
       InvocationAnswer{.error = "HubException: no longer pending"}, RespondOutcomeKind::kNoLongerPending, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock ends before the call starts. Held any longer, it would block the callback that
      // has to answer, and Await would hit its deadline.
      std::lock_guard lock(mutex);
      settle_answer = c.settle;
      respond_answer = c.respond;
    }
    auto settled = Start([&] { return connection_->relays().SettleAsync("s-1", "req-1", deny, "server"); });
    const RespondOutcome outcome = Await(settled);
    EXPECT_EQ(outcome.kind, c.expected);
    EXPECT_EQ(outcome.error.has_value(), c.expected != RespondOutcomeKind::kDelivered);
    EXPECT_EQ(Count("RespondToPermission"), c.responds);
  }
  // The older method takes its values by position: session, request id, behavior, with the updated
  // input at 4. Positions 5 and 6 hold the chosen option's id and label, which a permission
  // decision does not have, so they are sent as null.
  const auto fallback = Invocations("RespondToPermission").at(0);
  ASSERT_EQ(fallback.size(), 7u);
  EXPECT_EQ(fallback[0], "s-1");
  EXPECT_EQ(fallback[1], "req-1");
  EXPECT_EQ(fallback[2], "deny");
  EXPECT_TRUE(fallback[3].is_null());
  EXPECT_EQ(fallback[4].as_object().at("a"), 1);
  EXPECT_TRUE(fallback[5].is_null());
  EXPECT_TRUE(fallback[6].is_null());

  // The answers set by the last row are still in place, which is why this interaction comes back
  // as no longer pending.
  auto resolved = Start([&] {
    return connection_->relays().ResolveAcpInteractionAsync(
        "s-2", "req-2",
        AcpInteractionDecision{.outcome = "selected", .selected_option_id = "allow", .selected_option_label = "Allow"});
  });
  EXPECT_EQ(Await(resolved).kind, RespondOutcomeKind::kNoLongerPending);
  // Two fallback calls came before, so the newest invocation is the one to read. An interaction
  // puts its outcome at position 2, where a permission decision has its behavior.
  const auto answer = Invocations("RespondToPermission").back();
  EXPECT_EQ(answer[2], "selected");
  EXPECT_EQ(answer[5], "allow");
  EXPECT_EQ(answer[6], "Allow");
}

class AcpBindingTest : public testing_support::HubReportTest {
 protected:
  // Only the session id varies, so the log lines checked below can be tied to one binding.
  static AcpBindInfo Info(std::string session) { return AcpBindInfo{"codex", std::move(session), "/w", "gpt", std::nullopt}; }
};

// Bindings recorded before connecting are announced again during registration, with at most three
// tries each, and the result decides which of them remain in acp_bindings().
TEST_F(AcpBindingTest, ReBindKeepsRemovesOrGivesUpPerBinding) {
  // b-retry fails twice then binds; b-rejected is refused; b-broken fails
  // three times; b-gone is no longer live.
  std::mutex mutex;
  std::map<std::string, int> attempts;
  server_.AnswerInvocations("AcpSessionStarted", [&](const signalr::HubMessage& m) -> std::optional<InvocationAnswer> {
    std::lock_guard lock(mutex);
    const std::string agent = boost::json::parse(m.arguments.at(0)).as_string().c_str();
    // Counts from 1 for each agent, so b-retry fails on attempts 1 and 2 and binds on 3.
    const int attempt = ++attempts[agent];
    // A rejection comes as an ordinary result, not as an error, and is final: b-rejected is asked
    // once and then removed.
    if (agent == "b-rejected") return InvocationAnswer{.result = R"("Rejected")"};
    if (agent == "b-broken" || (agent == "b-retry" && attempt <= 2)) return InvocationAnswer{.error = "HubException: later"};
    return InvocationAnswer{.result = "0"};
  });
  // Without a manual clock the connection uses the system clock, so the reconnect at the end comes
  // without the test advancing time.
  MakeConnection(server_.base_url());
  loop_.Do([&] {
    for (const char* agent : {"b-retry", "b-rejected", "b-broken", "b-gone", "b-ok"}) {
      connection_->relays().RecordAcpBinding(agent, Info(std::string("acp-") + agent));
    }
    // b-gone is recorded but missing from this list, so it is skipped without a call to the
    // server.
    scripted_agents_.live_agent_ids = [] {
      return std::vector<std::string>{"b-retry", "b-rejected", "b-broken", "b-ok"};
    };
  });
  // The first registration runs the re-bind before the daemon counts as
  // registered.
  const Result<void> connected = loop_.Run(
      [&]() -> boost::asio::awaitable<Result<void>> { co_return co_await connection_->ConnectAsync({}, answerers_); });
  ASSERT_TRUE(connected);
  std::vector<std::string> kept;
  loop_.Do([&] {
    for (const auto& [agent, info] : connection_->relays().acp_bindings()) kept.push_back(agent);
  });
  // The expected order is by name, although b-retry was recorded first.
  EXPECT_EQ(kept, (std::vector<std::string>{"b-ok", "b-retry"}));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(attempts["b-retry"], 3);
    EXPECT_EQ(attempts["b-broken"], 3);
    EXPECT_EQ(attempts["b-rejected"], 1);
    EXPECT_EQ(attempts.count("b-gone"), 0u);
  }
  // The fragment matches the line logged for a single failed try. The closing line for b-broken
  // reads "failed after 3 attempts" and so does not add to its 3.
  EXPECT_EQ(CountLines("for agent b-retry failed (attempt"), 2u);
  EXPECT_EQ(CountLines("for agent b-broken failed (attempt"), 3u);
  EXPECT_TRUE(log_.Contains("for agent b-broken failed after 3 attempts"));
  EXPECT_TRUE(log_.Contains("Reconnect re-bind of ACP session acp-b-rejected for agent b-rejected was rejected"));
  EXPECT_TRUE(log_.Contains("Skipping reconnect re-bind of ACP session acp-b-gone for agent b-gone"));
  // The agent id comes first and "codex" second. The unset last field is sent as null rather than
  // left out, which keeps the count at six.
  const auto announced = Invocations("AcpSessionStarted").back();
  ASSERT_EQ(announced.size(), 6u);
  EXPECT_EQ(announced[1], "codex");
  EXPECT_TRUE(announced[5].is_null());

  // The next reconnect announces only what is left.
  auto observer = std::make_shared<testing_support::CountingLinkObserver>();
  std::atomic<int>& registrations = observer->registered;
  // The observer is added after the first registration, so its counter starts at zero and the next
  // increase comes from the reconnect.
  loop_.Do([&] { connection_->Observe(observer); });
  // The first registration already made 8 announcements: 3 for b-retry, 3 for b-broken, and 1 each
  // for b-rejected and b-ok. Only the difference from here on belongs to the reconnect.
  const size_t before = Count("AcpSessionStarted");
  server_.DropConnections();
  // Re-binding finishes before the daemon counts as registered, so the announcements are complete
  // once this wait ends.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return registrations.load() > 0; }, kHubTestDeadline));
  EXPECT_EQ(Count("AcpSessionStarted") - before, 2u);
}

TEST_F(AcpBindingTest, BindingCallsReadTheServersAnswers) {
  // The server completes this call without an error, and AcpSessionStartedAsync turns the word
  // "Rejected" into a failed result with its own code.
  AnswerResult("AcpSessionStarted", R"("Rejected")");
  AnswerResult("AcpSessionSourceClaim", R"({"outcome":"Bound","ownership_token":42,"accepted_seq":-1})");
  AnswerResult("ConfirmSessionLaunch", R"("Superseded")");
  AnswerResult("AcpSessionEvents", R"({"accepted_seq":3,"persisted_seq":2,"expected_next_seq":4,"rejected":false})");
  Connect();
  auto started = Start([&] {
    return connection_->relays().AcpSessionStartedAsync("a-1", "codex", "acp-1", "/w", "", std::nullopt);
  });
  const Result<void> rejected = Await(started);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().code, HubReportReason::kAcpBindRejected);
  EXPECT_EQ(rejected.error().message, "Server rejected the ACP bind for agent a-1 (session acp-1)");

  auto claimed = Start([&] { return connection_->relays().AcpSessionSourceClaimAsync("a-1", "acp-1"); });
  const Result<AcpSourceClaimOutcome> claim = Await(claimed);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->ownership_token, 42);
  auto confirmed = Start([&] { return connection_->relays().ConfirmSessionLaunchAsync("acp-1", 42); });
  const Result<AcpLaunchConfirmOutcome> confirm = Await(confirmed);
  ASSERT_TRUE(confirm);
  // Unlike a rejected bind, a superseded launch is a successful result whose value tells the
  // caller what happened.
  EXPECT_EQ(*confirm, AcpLaunchConfirmOutcome::kSuperseded);
  // The ownership token handed out by the claim goes back to the server as the second argument, as
  // a number.
  EXPECT_EQ(Invocations("ConfirmSessionLaunch").at(0).at(1), 42);
  auto sent = Start([&] { return connection_->relays().SendAcpEventsAsync("a-1", "acp-1", {}); });
  const Result<AcpBatchAck> ack = Await(sent);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->accepted_seq, 3);
  // An empty batch is still sent, as an empty array, and still gets an acknowledgement.
  EXPECT_TRUE(Invocations("AcpSessionEvents").at(0).at(2).as_array().empty());

  // An answer of the wrong shape is a failure, not a crash.
  AnswerResult("ConfirmSessionLaunch", R"("Exploded")");
  auto odd = Start([&] { return connection_->relays().ConfirmSessionLaunchAsync("acp-1", 42); });
  EXPECT_FALSE(Await(odd));
}

}  // namespace
}  // namespace drav
