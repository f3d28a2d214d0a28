// The connection's reports about agents, inputs, evaluations and shutdown,
// and the hand-off leases, against the loopback test server.

#include <atomic>
#include <memory>
#include <mutex>

#include "daemon/hub/server_connection.h"
#include "tests/daemon/hub/hub_report_test_support.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using test_server::InvocationAnswer;
using testing_support::kHubTestDeadline;
using testing_support::WaitUntil;
namespace json_ns = boost::json;

// These tests run a report coroutine through Start, take its outcome with Await, and then compare
// the invocations the loopback server recorded and the lines in the log. The server's side is
// scripted by method name with Answer, AnswerError or NeverAnswer, so a test controls both what
// comes back and whether anything does. Tests that call MakeConnection without connecting exercise
// the closed link, and those that call ConnectManual move the deadlines with manual_clock_ instead
// of waiting in real time.
class ServerReportsTest : public testing_support::HubReportTest {
 protected:
  std::future<Result<AgentRegisteredResponse>> RegisterHosted(std::string agent_id) {
    // The id is captured by value because RegisterHosted returns its future while the report may
    // still be running, after the parameter itself is gone.
    return Start([this, agent_id] {
      AgentRegistered record;
      record.agent_id = agent_id;
      record.prompt = "fix it";
      record.session_id = "stale";  // a hosted registration carries none
      return connection_->reports().AgentRegisteredAsync(record);
    });
  }
};

// The first hosted agent tries AgentRegisteredAcked, is told that there is no such method, and
// falls back to AgentRegistered. The second goes straight to the fallback because the connection
// remembers the answer. A reconnect may reach a different server, so that memory must end with the
// connection.
TEST_F(ServerReportsTest, LegacyRegistrationIsRememberedPerConnectionAndTriedAgainAfterAReconnect) {
  AnswerError("AgentRegisteredAcked", test_server::UnknownMethodError("AgentRegisteredAcked"));
  Connect();
  for (const char* agent : {"a-1", "a-2"}) {
    auto registered = RegisterHosted(agent);
    const Result<AgentRegisteredResponse> response = Await(registered);
    ASSERT_TRUE(response) << response.error().message;
    // The older method returns no outcome, so the caller gets a success that is marked unanswered.
    // It must stay distinct from both a refusal and an error.
    EXPECT_EQ(*response, AgentRegisteredResponse::Unanswered());
  }
  // Two agents make one acknowledged attempt and two legacy calls: a-1 uses both methods, a-2 only
  // the second. A count of 2 here would mean that the fallback was not remembered.
  EXPECT_EQ(Count("AgentRegisteredAcked"), 1u);
  EXPECT_EQ(Count("AgentRegistered"), 2u);
  const auto sent = Invocations("AgentRegistered");
  EXPECT_EQ(sent[0][0].as_object().at("agent_id"), "a-1");
  EXPECT_FALSE(sent[0][0].as_object().contains("session_id"));
  // Without an active-count provider neither member has a value.
  EXPECT_TRUE(sent[0][0].as_object().at("active_count").is_null());
  EXPECT_TRUE(sent[0][0].as_object().at("active_count_version").is_null());

  // An attached agent on this server is refused for steering; nothing else
  // is sent.
  auto attached = Start([this] { return connection_->reports().AttachedAgentRegisteredAsync("t-1", "s-1", "pk", std::nullopt, "claude"); });
  const Result<AgentRegisteredResponse> refusal = Await(attached);
  ASSERT_TRUE(refusal);
  EXPECT_FALSE(refusal->registered);
  EXPECT_EQ(refusal->refused_reason, "steering_unsupported");
  // The refusal counts as answered: an unknown acknowledged method settles the question for an
  // attached agent, whereas for a hosted agent the same reply leads to the legacy call and an
  // unanswered success.
  EXPECT_TRUE(refusal->answered);
  // The attached registration adds a call to AgentRegisteredAcked but none to AgentRegistered, so
  // this count stays at the 2 left by the hosted agents.
  EXPECT_EQ(Count("AgentRegistered"), 2u);

  auto observer = std::make_shared<testing_support::CountingLinkObserver>();
  std::atomic<int>& registrations = observer->registered;
  // The observer is attached after the first registration, so a count above zero stands for the
  // one that follows the drop. Without that wait a-3 could be sent before the new connection is
  // registered.
  loop_.Do([&] { connection_->Observe(observer); });
  server_.DropConnections();
  ASSERT_TRUE(WaitUntil([&] { return registrations.load() > 0; }, kHubTestDeadline));
  auto after = RegisterHosted("a-3");
  ASSERT_TRUE(Await(after));
  EXPECT_EQ(Count("AgentRegisteredAcked"), 3u);  // 1 before, the attached one, 1 after the reconnect
  EXPECT_EQ(Count("AgentRegistered"), 3u);
}

// What the server answers to a registration, and what the caller gets.
TEST_F(ServerReportsTest, RegistrationAnswersAreReadOrRefusedCleanly) {
  struct Case {
    std::string answer;
    bool ok;
    std::string fragment;  // of the failure's message
  };
  const std::vector<Case> cases = {
      {R"({"registered":true,"refused_reason":null})", true, ""},
      {R"({"registered":false,"refused_reason":"not_a_daemon"})", true, ""},
      {"null", false, "The server answered the registration of agent a-1 with no outcome"},
      {R"("registered")", false, "does not read"},
  };
  // The test body rewrites the answer between cases while the server's handler reads it, so both
  // take this lock. The handler looks the answer up at each call, which lets one connection serve
  // all the cases.
  std::mutex mutex;
  std::string answer;
  Answer("AgentRegisteredAcked", [&] {
    std::lock_guard lock(mutex);
    return InvocationAnswer{.result = answer};
  });
  Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    {
      std::lock_guard lock(mutex);
      answer = c.answer;
    }
    auto hosted = RegisterHosted("a-1");
    const Result<AgentRegisteredResponse> response = Await(hosted);
    // A refusal is still a readable answer: registered false with not_a_daemon gives a successful
    // Result whose registered member is false. Only the null reply and the bare string, which
    // carry no outcome, become errors.
    ASSERT_EQ(bool(response), c.ok);
    if (!c.ok) EXPECT_NE(response.error().message.find(c.fragment), std::string::npos) << response.error().message;
    // Of the cases only not_a_daemon gets here, and it has to be recognised as a refusal of the
    // connection itself, not just of agent a-1.
    if (c.ok && !response->registered) EXPECT_TRUE(response->RefusesConnection());
  }
  {
    std::lock_guard lock(mutex);
    // The same empty reply is given to an attached registration, whose error names the attached
    // agent, so the two kinds can be told apart in a log.
    answer = "null";
  }
  auto attached = Start([this] { return connection_->reports().AttachedAgentRegisteredAsync("t-9", "s", "pk", "t-8", "claude"); });
  const Result<AgentRegisteredResponse> none = Await(attached);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "The server answered the registration of attached agent t-9 with no outcome");
  // The last call is the attached one, since the hosted cases used the same method before it. Its
  // fourth parameter, t-8, has to arrive as replaces_agent_id.
  const auto sent = Invocations("AgentRegisteredAcked").back()[0].as_object();
  EXPECT_EQ(sent.at("runtime_transport"), "mod");
  EXPECT_EQ(sent.at("vendor"), "claude");
  EXPECT_EQ(sent.at("replaces_agent_id"), "t-8");
}

// The report has two special paths. A session that ran disabled is skipped before anything is
// sent, and a call whose connection drops is sent again after the reconnect instead of being
// reported as failed.
TEST_F(ServerReportsTest, EndAgentSessionWaitsOutADropAndSkipsADisabledSession) {
  std::atomic<int> calls = 0;
  Answer("EndAgentSession", [&]() -> std::optional<InvocationAnswer> {
    if (calls++ == 0) return std::nullopt;  // lost with the connection
    return InvocationAnswer{.result = R"({"generate_whats_done":true,"session_id":"s-1"})"};
  });
  Connect();
  loop_.Do([&] {
    scripted_disabled_.ran_disabled_session = [](std::string_view agent, std::optional<std::string_view> session) {
      // EndAgentSessionAsync is given only an agent id, so the check is made with no session. The
      // predicate insists on that absence as well as on the agent's name.
      return agent == "off" && !session;
    };
  });
  auto skipped = Start([this] { return connection_->reports().EndAgentSessionAsync("off", "completed"); });
  const Result<EndAgentSessionResult> none = Await(skipped);
  ASSERT_TRUE(none);
  // Skipping is a success with a default result, so finalisation can carry on as it would after a
  // real answer.
  EXPECT_EQ(*none, EndAgentSessionResult{});
  EXPECT_EQ(Count("EndAgentSession"), 0u);

  auto ended = Start([this] { return connection_->reports().EndAgentSessionAsync("a-1", "completed"); });
  // The call has to be at the server before the link is dropped. Dropped earlier, it might never
  // have been sent on the first connection, and the counts of two calls and one retry line below
  // would not hold.
  ASSERT_TRUE(WaitForCount("EndAgentSession", 1));
  server_.DropConnections();
  const Result<EndAgentSessionResult> result = Await(ended);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->generate_whats_done);
  EXPECT_EQ(result->session_id, "s-1");
  // The two calls are the one that was lost and its repeat. The server may therefore see the same
  // end twice, and what the caller gets is the answer to the second.
  EXPECT_EQ(Count("EndAgentSession"), 2u);
  EXPECT_EQ(CountLines("EndAgentSession for agent a-1 interrupted by a connection drop (retry 1)"), 1u);
  const auto args = Invocations("EndAgentSession").back();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "a-1");
  EXPECT_EQ(args[1], "completed");
}

// At teardown the wait for a server that does not come back ends, so that
// finalisation finishes.
TEST_F(ServerReportsTest, EndAgentSessionEndsWhenTheDaemonStops) {
  NeverAnswer("EndAgentSession");
  MakeConnection(server_.base_url());
  // This token goes to ConnectAsync and not to the report. EndAgentSessionAsync takes no token
  // here, so it has to learn of the stop from the connection.
  CancelSource stopping;
  const Result<void> connected = loop_.Run([&]() -> boost::asio::awaitable<Result<void>> {
    co_return co_await connection_->ConnectAsync(stopping.Token(), answerers_);
  });
  ASSERT_TRUE(connected);
  auto ended = Start([this] { return connection_->reports().EndAgentSessionAsync("a-1", "daemon_shutdown"); });
  ASSERT_TRUE(WaitForCount("EndAgentSession", 1));
  // The cancellation is made on the loop, where the waiting coroutine runs, and only once the
  // server holds the call, so it ends a wait that is already under way.
  loop_.Do([&] { stopping.Cancel(); });
  const Result<EndAgentSessionResult> result = Await(ended);
  ASSERT_FALSE(result);
  // A stop is an error that reads as cancelled. It must not look like the default result a skipped
  // session gives, because here the server's answer is not known.
  EXPECT_TRUE(result.error().IsCancelled());
  EXPECT_TRUE(log_.Contains("EndAgentSession for agent a-1 abandoned: the daemon is stopping"));
}

// The optional reports never fail their caller: on a connection that is
// not up each leaves one debug line.
TEST_F(ServerReportsTest, OptionalReportsOnAClosedConnectionLeaveOneDebugLine) {
  MakeConnection(server_.base_url());
  struct Case {
    std::string name;
    std::function<boost::asio::awaitable<void>()> report;
    std::string line;
  };
  // The model and reviewer reports share the same log wording. Each case uses its own agent id so
  // that an expected count of one line cannot be met by another case.
  const std::vector<Case> cases = {
      {"model", [this] { return connection_->reports().ReportAgentResolvedModelAsync("a-1", "opus"); },
       "Failed to report resolved model for agent a-1"},
      {"commands",
       [this] { return connection_->reports().ReportAgentCommandsAsync(ReportAgentCommandsArgs{.agent_id = "a-2"}); },
       "Failed to report slash commands for agent a-2"},
      {"dialog",
       [this] { return connection_->reports().ReportAgentTerminalDialogAsync(ReportAgentTerminalDialogArgs{.agent_id = "a-3"}); },
       "Failed to report the terminal dialog for agent a-3"},
      {"reviewer",
       [this] {
         ExplicitReviewerModelResolvedV1 report;
         report.agent_id = "a-4";
         return connection_->reports().ReportExplicitReviewerModelResolvedAsync(report);
       },
       "Failed to report resolved model for agent a-4"},
      {"auto-approval",
       [this] { return connection_->reports().NotifyAcpAutoApprovalAsync(AcpAutoApprovalNotice{.agent_id = "a-5"}); },
       "Failed to send ACP auto-approval audit for agent a-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These coroutines return nothing, so Await shows only that they finish without throwing. The
    // log line is the one sign that the report did not go out.
    auto done = Start(c.report);
    Await(done);
    EXPECT_EQ(CountLines(c.line), 1u);
  }
}

// A title update has three outcomes: true when the server completes the call, false when the call
// fails, and an error when the caller itself cancels. Folding the last into false would hide the
// caller's own stop.
TEST_F(ServerReportsTest, UpdateTitleSendsSevenArgumentsAndTurnsFailuresIntoFalse) {
  std::atomic<bool> fail = false;
  Answer("UpdateTitle", [&]() -> std::optional<InvocationAnswer> {
    if (fail) return InvocationAnswer{.error = "HubException: nope"};
    // An answer with neither result nor error completes the call, and that is enough for true: no
    // value from the server is needed.
    return InvocationAnswer{};
  });
  Connect();
  auto updated = Start([this] { return connection_->reports().UpdateTitleAsync("s-1", "A \"title\""); });
  const Result<bool> ok = Await(updated);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  const auto args = Invocations("UpdateTitle").at(0);
  // Hub arguments are matched by position, so the members this caller has no value for still take
  // their places, as one null and four zeros after the id and the title.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "s-1");
  EXPECT_EQ(args[1], "A \"title\"");
  EXPECT_TRUE(args[2].is_null());
  for (size_t i = 3; i < 7; ++i) EXPECT_EQ(args[i], 0);

  fail = true;
  auto refused = Start([this] { return connection_->reports().UpdateTitleAsync("s-2", "t"); });
  const Result<bool> no = Await(refused);
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  EXPECT_TRUE(log_.Contains("UpdateTitle send failed for session s-2"));

  // The caller's own cancellation is not a "false".
  NeverAnswer("UpdateTitle");
  CancelSource cancel;
  auto cancelled = Start([&] { return connection_->reports().UpdateTitleAsync("s-3", "t", cancel.Token()); });
  // This is the third call, after the successful and the refused one. Waiting for it makes sure
  // that the cancellation meets a call in flight.
  ASSERT_TRUE(WaitForCount("UpdateTitle", 3));
  loop_.Do([&] { cancel.Cancel(); });
  const Result<bool> stopped = Await(cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().IsCancelled());
}

TEST_F(ServerReportsTest, ParticipantParkedAnswersAreMapped) {
  struct Case {
    std::optional<InvocationAnswer> answer;
    ParkAnswer expected;
  };
  // Rejected is kept for replies that settle the matter: the value 1, or a server without the
  // method, which cannot have parked anything. An unknown number, a value of the wrong type or a
  // hub error leaves open whether the participant was parked, so each is ambiguous.
  const std::vector<Case> cases = {
      {InvocationAnswer{.result = "0"}, ParkAnswer::kParked},
      {InvocationAnswer{.result = "1"}, ParkAnswer::kRejected},
      {InvocationAnswer{.result = "5"}, ParkAnswer::kAmbiguous},
      {InvocationAnswer{.result = R"({"x":1})"}, ParkAnswer::kAmbiguous},
      {InvocationAnswer{.error = test_server::UnknownMethodError("ReportParticipantParked")}, ParkAnswer::kRejected},
      {InvocationAnswer{.error = "HubException: boom"}, ParkAnswer::kAmbiguous},
  };
  // Shared with the server's thread, which may still answer a retried call
  // after the test body has returned.
  struct Script {
    std::mutex mutex;
    std::optional<InvocationAnswer> answer;
  };
  const auto script = std::make_shared<Script>();
  Answer("ReportParticipantParked", [script] {
    std::lock_guard lock(script->mutex);
    return script->answer;
  });
  ConnectManual();
  for (const Case& c : cases) {
    {
      std::lock_guard lock(script->mutex);
      script->answer = c.answer;
    }
    auto parked = Start([this] { return connection_->reports().ReportParticipantParkedAsync("r-1", "s-1", "flow_done"); });
    EXPECT_EQ(Await(parked), c.expected);
  }
  // Two of the six cases end as kRejected but only one line is expected, so the fallback warning
  // is not written for every rejection.
  EXPECT_EQ(CountLines("treating as Rejected so the caller falls back"), 1u);
  const auto args = Invocations("ReportParticipantParked").at(0);
  EXPECT_EQ(args, (std::vector<json_ns::value>{"r-1", "s-1", "flow_done"}));

  // No reply at all: ambiguous once the 30 s deadline passes, not before.
  {
    std::lock_guard lock(script->mutex);
    // An empty answer makes the handler return nothing, which leaves the invocation open. The
    // report can then end only through its deadline on the manual clock.
    script->answer.reset();
  }
  auto silent = Start([this] { return connection_->reports().ReportParticipantParkedAsync("r-2", "s-2", "flow_done"); });
  ASSERT_TRUE(WaitForCount("ReportParticipantParked", cases.size() + 1));
  manual_clock_.Advance(29s);
  // The empty task passes through the loop after the clock has moved, so handlers that the advance
  // made ready have had their turn. The zero wait that follows can then show that the report is
  // really still pending at 29 s.
  loop_.Do([] {});
  EXPECT_EQ(silent.wait_for(0s), std::future_status::timeout);
  manual_clock_.Advance(1s);
  EXPECT_EQ(Await(silent), ParkAnswer::kAmbiguous);
}

TEST_F(ServerReportsTest, InputReportsWaitTheirBoundAndIgnoreALateAnswer) {
  // The bound is the caller's time left, held between zero and 10 s. No limit and 30 s both give
  // 10 s, 2 s stays as it is, and a limit already passed gives 0 s instead of a negative wait.
  EXPECT_EQ(AgentReportClient::Within(std::nullopt), 10s);
  EXPECT_EQ(AgentReportClient::Within(30s), 10s);
  EXPECT_EQ(AgentReportClient::Within(2s), 2s);
  EXPECT_EQ(AgentReportClient::Within(-1s), 0s);

  std::mutex mutex;
  std::vector<std::string> held_ids;
  server_.AnswerInvocations("ConfirmInputHandover", [&](const signalr::HubMessage& m) -> std::optional<InvocationAnswer> {
    std::lock_guard lock(mutex);
    // The invocation id is kept so that the test can complete this very call later, once the
    // client has given up on it.
    held_ids.push_back(*m.invocation_id);
    return std::nullopt;
  });
  ConnectManual();
  const json::Guid dispatch = *json::Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  auto handover = Start([&] { return connection_->reports().ConfirmInputHandoverAsync("t-1", dispatch, 2s); });
  ASSERT_TRUE(WaitForCount("ConfirmInputHandover", 1));
  // The caller's 2 s is below the 10 s cap, so it is the bound that applies. The report is pending
  // at 1999 ms and ends at 2000 ms with no value, which means that no decision was received.
  manual_clock_.Advance(1999ms);
  loop_.Do([] {});
  EXPECT_EQ(handover.wait_for(0s), std::future_status::timeout);
  manual_clock_.Advance(1ms);
  EXPECT_EQ(Await(handover), std::nullopt);
  EXPECT_TRUE(log_.Contains("No handover answer for dispatch 0f8fad5b-d9cb-469f-a165-70867728950e of attached agent t-1"));

  // The late answer changes nothing and the link carries on.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return !held_ids.empty();
  }));
  {
    std::lock_guard lock(mutex);
    // Type 3 is a completion in the hub protocol. It carries the id of the call that timed out and
    // an outcome that would have counted in time, so the client must cope with a completion for a
    // call that is no longer waiting.
    test_server::SendRawRecord(server_,
                               R"({"type":3,"invocationId":")" + held_ids.at(0) + R"(","result":{"outcome":"drop"}})");
  }
  auto acked = Start([&] { return connection_->reports().SendInputAckedAsync("a-1", dispatch); });
  // A further report that reaches the server after the late completion shows that the completion
  // did not bring the connection down.
  ASSERT_TRUE(WaitForCount("SendInputAcked", 1));
  Await(acked);  // answered null by the server
  const auto acked_args = Invocations("SendInputAcked").at(0)[0].as_object();
  EXPECT_EQ(acked_args.at("dispatch_id"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(acked_args.at("agent_id"), "a-1");

  // A server that never answers: the hosted reports end quietly after 10 s.
  NeverAnswer("SendInputRejected");
  auto rejected = Start([&] { return connection_->reports().SendInputRejectedAsync("a-1", "agent_gone", dispatch); });
  ASSERT_TRUE(WaitForCount("SendInputRejected", 1));
  // The clock is moved only after the server has the call. Time that passed before the report
  // began its wait would not count towards its limit, and Await could then be left waiting.
  manual_clock_.Advance(10s);
  Await(rejected);
  EXPECT_TRUE(log_.Contains("Could not report the dropped input for agent a-1 (agent_gone)"));
  EXPECT_EQ(Invocations("SendInputRejected").at(0).size(), 3u);
}

TEST_F(ServerReportsTest, SteeringProbeAndAttachedRejectionAnswers) {
  struct Probe {
    std::optional<InvocationAnswer> answer;
    std::optional<bool> expected;
  };
  // Only the outcome drop proves that the server steers. Hold, a null reply and a missing method
  // all mean that it does not, while a reply that cannot be read or a failed call says nothing
  // either way and gives no value, so the caller can tell unknown from no.
  const std::vector<Probe> probes = {
      {InvocationAnswer{.result = R"({"outcome":"drop"})"}, true},
      {InvocationAnswer{.result = R"({"outcome":"hold"})"}, false},
      {InvocationAnswer{.result = "null"}, false},
      {InvocationAnswer{.result = "17"}, std::nullopt},
      {InvocationAnswer{.error = test_server::UnknownMethodError("ConfirmInputHandover")}, false},
      {InvocationAnswer{.error = "HubException: later"}, std::nullopt},
  };
  struct Rejection {
    std::optional<InvocationAnswer> answer;
    AttachedReportAnswer expected;
  };
  // True and false are the server's verdict on the dispatch, and a hub error counts as a refusal.
  // The steering probe treats the same kind of error as unknown, so the two mappings cannot be
  // merged.
  const std::vector<Rejection> rejections = {
      {InvocationAnswer{.result = "true"}, AttachedReportAnswer::kAccepted},
      {InvocationAnswer{.result = "false"}, AttachedReportAnswer::kUnknownDispatch},
      {InvocationAnswer{.error = "HubException: refused"}, AttachedReportAnswer::kRefused},
  };
  std::mutex mutex;
  std::optional<InvocationAnswer> answer;
  // Both methods read one shared answer. That works because the probes have all finished before
  // the first rejection is sent.
  for (const char* method : {"ConfirmInputHandover", "SendInputRejected"}) {
    Answer(method, [&] {
      std::lock_guard lock(mutex);
      return answer;
    });
  }
  Connect();
  for (const Probe& p : probes) {
    {
      std::lock_guard lock(mutex);
      answer = p.answer;
    }
    // There is no separate method for this question: the probe calls ConfirmInputHandover and
    // judges the server by its reply.
    auto steers = Start([this] { return connection_->reports().ServerSteersAsync(); });
    EXPECT_EQ(Await(steers), p.expected);
  }
  const auto probe = Invocations("ConfirmInputHandover").at(0)[0].as_object();
  EXPECT_EQ(probe.at("dispatch_id"), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(probe.at("agent_id"), "");

  const json::Guid dispatch = *json::Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  for (const Rejection& r : rejections) {
    {
      std::lock_guard lock(mutex);
      answer = r.answer;
    }
    auto rejected = Start([&] { return connection_->reports().ReportAttachedInputRejectedAsync(dispatch, "t-1", "stale"); });
    EXPECT_EQ(Await(rejected), r.expected);
  }
}

// With no link the attached reports give kNoAnswer and not kRefused, so a caller can tell a server
// that turned the report down from one that never received it.
TEST_F(ServerReportsTest, AttachedReportsOnAClosedConnectionAreNotAnswered) {
  MakeConnection(server_.base_url());
  const json::Guid dispatch = *json::Guid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  auto link = Start([&] {
    return connection_->reports().ReportInputLinkAsync(ReportInputLinkRequest{dispatch, "t-1", "s-1", dispatch});
  });
  EXPECT_EQ(Await(link), AttachedReportAnswer::kNoAnswer);
  EXPECT_EQ(CountLines("Could not report the link of dispatch 0f8fad5b-d9cb-469f-a165-70867728950e"), 1u);
  auto unconfirmed = Start([&] {
    return connection_->reports().ReportInputUnconfirmedAsync(ReportInputUnconfirmedRequest{dispatch, "t-1", "timeout"});
  });
  EXPECT_EQ(Await(unconfirmed), AttachedReportAnswer::kNoAnswer);
  auto rejected = Start([&] { return connection_->reports().ReportAttachedInputRejectedAsync(dispatch, "t-1", "stale"); });
  EXPECT_EQ(Await(rejected), AttachedReportAnswer::kNoAnswer);
}

// Records what a shutdown report posts directly over HTTP.
class RecordingRunEventPoster final : public IAgentRunEventPoster {
 public:
  boost::asio::awaitable<Result<void>> PostDirectAsync(std::string agent_id, AgentRunEvent event) override {
    // The lock is held in a coroutine, which is sound here because nothing is awaited before it
    // returns, so it is released on the thread that took it.
    std::lock_guard lock(mutex_);
    posted_.emplace_back(std::move(agent_id), std::move(event));
    co_return Result<void>();
  }
  // Finishing at once matters because disposing of the connection waits for the poster to stop.
  boost::asio::awaitable<void> WaitStoppedAsync() override { co_return; }
  void Dispose() override {}
  // A copy is returned so that the test can look through the events without holding the lock.
  std::vector<std::pair<std::string, AgentRunEvent>> Posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, AgentRunEvent>> posted_;
};

// A shutdown report changes the status, ends the session where that applies, and unregisters the
// agent, in that order on the hub. The stopped event goes through the poster instead, so it shows
// up in Posted and not among the hub targets.
TEST_F(ServerReportsTest, ShutdownReportSendsItsStepsInOrder) {
  auto poster = MakeShared<RecordingRunEventPoster>();
  // The poster has to be in place before Connect, which sets up the connection that posts through
  // it.
  run_event_poster_ = poster;
  Connect();
  loop_.Do([&] {
    scripted_agents_.active_count = [] { return ActiveCountReading{.count = 2, .version = 7}; };
    scripted_disabled_.ran_disabled_session = [](std::string_view, std::optional<std::string_view> session) {
      return session == "disabled";
    };
  });
  struct Case {
    std::optional<std::string> session_id;
    bool end_session;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"s-1", true, {"AgentStatusChanged", "EndAgentSession", "AgentUnregistered"}},
      {"s-2", false, {"AgentStatusChanged", "AgentUnregistered"}},
      // A session its person disabled is not ended on the server.
      {"disabled", true, {"AgentStatusChanged", "AgentUnregistered"}},
  };
  // The connection has already sent its registration, so counting starts from the present length.
  // Each case then compares only its own tail: the first adds three targets and moves the mark by
  // three.
  size_t seen = Targets().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session_id.value_or(""));
    auto reported = Start([&] {
      return connection_->reports().SendShutdownReportAsync(ShutdownReport{.agent_id = "a-1",
                                                                 .session_id = c.session_id,
                                                                 .status = "Completed",
                                                                 .reason = "daemon_shutdown",
                                                                 .exit_code = std::nullopt,
                                                                 .daemon_instance_id = "inst-1",
                                                                 .end_session = c.end_session});
    });
    Await(reported);
    const std::vector<std::string> all = Targets();
    EXPECT_EQ(std::vector<std::string>(all.begin() + seen, all.end()), c.targets);
    seen = all.size();
  }
  const auto unregistered = Invocations("AgentUnregistered").at(0)[0].as_object();
  EXPECT_EQ(unregistered.at("stop_reason"), "daemon_shutdown");
  // The count and its version come from one reading of the provider, 2 and 7, so the server can
  // order it against other counts.
  EXPECT_EQ(unregistered.at("active_count"), 2);
  EXPECT_EQ(unregistered.at("active_count_version"), 7);
  EXPECT_TRUE(unregistered.at("worktree_removed").is_null());
  const auto posted = poster->Posted();
  // Each of the three cases posts its stopped event, including the two that do not end a session
  // on the server.
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].first, "a-1");
  EXPECT_EQ(std::get<AgentRunStopped>(posted[0].second),
            (AgentRunStopped{"daemon_shutdown", std::nullopt, "inst-1"}));
  EXPECT_EQ(CountLines("Shutdown report step"), 0u);
}

// A step that fails must not stop the ones after it. With the hub never connected its three steps
// fail and are logged, while the stopped event still gets out through the poster with its exit
// code.
TEST_F(ServerReportsTest, ShutdownReportOnAClosedHubLogsEachFailedStepAndCompletes) {
  auto poster = MakeShared<RecordingRunEventPoster>();
  run_event_poster_ = poster;
  MakeConnection(server_.base_url());
  auto reported = Start([&] {
    return connection_->reports().SendShutdownReportAsync(ShutdownReport{.agent_id = "a-1",
                                                               .session_id = "s-1",
                                                               .status = "Failed",
                                                               .reason = "crashed",
                                                               .exit_code = 3,
                                                               .daemon_instance_id = "inst-1",
                                                               .end_session = true});
  });
  Await(reported);
  for (const char* step : {"status", "session-end", "unregister"}) {
    EXPECT_EQ(CountLines(std::string("Shutdown report step '") + step + "' failed for agent a-1"), 1u) << step;
  }
  EXPECT_EQ(CountLines("Shutdown report step 'run-stopped'"), 0u);
  ASSERT_EQ(poster->Posted().size(), 1u);
  EXPECT_EQ(std::get<AgentRunStopped>(poster->Posted()[0].second).exit_code, 3);

  // Cancelled before it starts: every step fails at once, and is logged.
  CancelSource cancel;
  loop_.Do([&] { cancel.Cancel(); });
  auto cancelled = Start([&] {
    return connection_->reports().SendShutdownReportAsync(ShutdownReport{.agent_id = "a-2", .end_session = true},
                                                cancel.Token());
  });
  Await(cancelled);
  // The four lines are the three hub steps and the stopped event. The poster's count staying at 1
  // shows that cancellation is noticed before the event is handed over, and session-end is logged
  // even though this report has no session id.
  EXPECT_EQ(CountLines("failed for agent a-2"), 4u);
  EXPECT_EQ(poster->Posted().size(), 1u);
}

TEST_F(ServerReportsTest, EvaluationProgressIsSentAndFailuresReachTheCaller) {
  Connect();
  EvalQuestionCompleted completed;
  completed.eval_run_id = "run-1";
  completed.session_id = "s-1";
  completed.index = 2;
  completed.total = 5;
  auto sent = Start([&] { return connection_->evaluations().EvalQuestionCompletedAsync(completed); });
  ASSERT_TRUE(Await(sent));
  // A successful send does not show that the server has recorded the message yet, so the test
  // waits for it before reading the arguments.
  ASSERT_TRUE(server_.WaitFor(
      [](const test_server::ServerRecords& r) {
        return test_server::CountMessages(r, signalr::MessageType::kInvocation, "EvalQuestionCompleted") == 1;
      },
      kHubTestDeadline));
  const auto record = Invocations("EvalQuestionCompleted").at(0)[0].as_object();
  EXPECT_EQ(record.at("eval_run_id"), "run-1");
  EXPECT_EQ(record.at("index"), 2);
  // A score that was not set travels as an explicit null, so the member is present in the record.
  EXPECT_TRUE(record.at("score").is_null());

  loop_.Run([&]() -> boost::asio::awaitable<void> { co_await connection_->DisposeAsync(); });
  // Evaluation reports hand a failed send back to the caller, unlike the optional agent reports,
  // which only log it.
  auto failed = Start([&] { return connection_->evaluations().EvalFailedAsync(EvalFailed{}); });
  EXPECT_FALSE(Await(failed));
}

TEST_F(ServerReportsTest, HandoffBeginTurnsFailuresIntoResults) {
  struct Case {
    std::string name;
    std::optional<InvocationAnswer> answer;
    HandoffBeginResult::Kind expected;
    size_t warnings;
  };
  // A missing method is kUnsupported, which trying again on the same server would not change.
  // Null, a hub error and an unreadable value are all kUnreachable. Null alone among the failures
  // is not logged, so its expected number of warnings is zero.
  const std::vector<Case> cases = {
      {"admission", InvocationAnswer{.result = R"({"token":"lease-1","refusal":null,"lease_seconds":30})"},
       HandoffBeginResult::Kind::kAnswered, 0},
      {"null", InvocationAnswer{.result = "null"}, HandoffBeginResult::Kind::kUnreachable, 0},
      {"unknown", InvocationAnswer{.error = test_server::UnknownMethodError("BeginHandoffTakeover")},
       HandoffBeginResult::Kind::kUnsupported, 1},
      {"unknown resume", InvocationAnswer{.error = test_server::UnknownMethodError("BeginSourceResume")},
       HandoffBeginResult::Kind::kUnsupported, 1},
      {"error", InvocationAnswer{.error = "HubException: busy"}, HandoffBeginResult::Kind::kUnreachable, 1},
      {"wrong type", InvocationAnswer{.result = "[1]"}, HandoffBeginResult::Kind::kUnreachable, 1},
  };
  // Shared with the server's thread, which may still answer a late call
  // after the test body returned.
  struct Scripted {
    std::mutex mutex;
    std::optional<InvocationAnswer> answer;
  };
  auto scripted = std::make_shared<Scripted>();
  for (const char* method : {"BeginHandoffTakeover", "BeginSourceResume"}) {
    Answer(method, [scripted] {
      std::lock_guard lock(scripted->mutex);
      return scripted->answer;
    });
  }
  Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(scripted->mutex);
      scripted->answer = c.answer;
    }
    const bool resume = c.name == "unknown resume";
    // The log grows across the cases, so each one counts only the lines added since this point.
    const size_t before = CountLines("Hand-off takeover");
    auto begun = Start([&] {
      return resume ? connection_->relays().BeginSourceResumeAsync("src") : connection_->relays().BeginHandoffTakeoverAsync("src", "succ");
    });
    const Result<HandoffBeginResult> result = Await(begun);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->kind, c.expected);
    EXPECT_EQ(CountLines("Hand-off takeover") - before, c.warnings);
    if (c.warnings) EXPECT_TRUE(log_.Contains(resume ? "Hand-off takeover resume begin failed" : "Hand-off takeover begin failed"));
  }
  const auto request = Invocations("BeginHandoffTakeover").at(0)[0].as_object();
  EXPECT_EQ(request.at("source_session_id"), "src");
  EXPECT_EQ(request.at("successor_session_id"), "succ");

  // The caller's cancellation is not a result.
  {
    std::lock_guard lock(scripted->mutex);
    scripted->answer.reset();
  }
  CancelSource cancel;
  // The cases have already called this method, so the wait is for one more than the present count.
  // A fixed number would break as soon as a case was added.
  const size_t sent = Count("BeginHandoffTakeover");
  auto cancelled = Start([&] { return connection_->relays().BeginHandoffTakeoverAsync("src", "succ", cancel.Token()); });
  ASSERT_TRUE(WaitForCount("BeginHandoffTakeover", sent + 1));
  loop_.Do([&] { cancel.Cancel(); });
  const Result<HandoffBeginResult> result = Await(cancelled);
  // The other failures become a result with a kind, but the caller's cancellation stays an error,
  // so it cannot be mistaken for an unreachable server.
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsCancelled());
}

// A link that is not up gives the same kind as a server that fails the call, and one warning. The
// Result itself is still a success, so callers have to look at the kind.
TEST_F(ServerReportsTest, HandoffOnAClosedConnectionIsUnreachable) {
  MakeConnection(server_.base_url());
  auto begun = Start([&] { return connection_->relays().BeginHandoffTakeoverAsync("src", "succ"); });
  const Result<HandoffBeginResult> result = Await(begun);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, HandoffBeginResult::Kind::kUnreachable);
  EXPECT_EQ(CountLines("Hand-off takeover begin failed"), 1u);
}

// Renewing and ending treat failure differently. A failed renewal is a successful Result holding
// false, and an end that the server refuses counts as completed, but an end that gets no answer is
// an error.
TEST_F(ServerReportsTest, HandoffRenewAndEnd) {
  std::atomic<bool> fail = false;
  Answer("RenewHandoffTakeover", [&] {
    return fail ? InvocationAnswer{.error = "HubException: gone"} : InvocationAnswer{.result = "true"};
  });
  NeverAnswer("EndHandoffTakeover");
  ConnectManual();
  auto renewed = Start([&] { return connection_->relays().RenewHandoffTakeoverAsync("lease-1"); });
  const Result<bool> ok = Await(renewed);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_EQ(Invocations("RenewHandoffTakeover").at(0)[0], "lease-1");
  fail = true;
  auto refused = Start([&] { return connection_->relays().RenewHandoffTakeoverAsync("lease-1"); });
  const Result<bool> no = Await(refused);
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  EXPECT_EQ(CountLines("Hand-off takeover renew failed"), 1u);

  // A server that never answers the end: a cancellation after 5 s.
  auto ended = Start([&] { return connection_->relays().EndHandoffTakeoverAsync("lease-1"); });
  ASSERT_TRUE(WaitForCount("EndHandoffTakeover", 1));
  // The limit is 5 s: still pending at 4999 ms, over at 5000 ms. The caller passed no token, so
  // the cancelled error comes from the report's own deadline.
  manual_clock_.Advance(4999ms);
  loop_.Do([] {});
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  manual_clock_.Advance(1ms);
  const Result<void> result = Await(ended);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsCancelled());

  // A server whose end fails: logged, and the end completes.
  AnswerError("EndHandoffTakeover", "HubException: no lease");
  auto failed = Start([&] { return connection_->relays().EndHandoffTakeoverAsync("lease-1"); });
  // The server did reply this time, so the end is over even though it was refused. The log line is
  // what remains of the failure.
  EXPECT_TRUE(Await(failed));
  EXPECT_EQ(CountLines("Hand-off takeover end failed"), 1u);
}

}  // namespace
}  // namespace drav
