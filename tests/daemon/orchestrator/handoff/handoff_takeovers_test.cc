/*
 * Drives the takeover of an ended session's work by its successor, with a scripted hub for the
 * lease calls, a local HTTP server for the work items and a clock that moves only as the loop is
 * driven. A takeover asks the hub for admission, moves the work over HTTP under the token it was
 * given while renewing the lease, and then ends the lease. Tests either await one takeover and
 * look at its outcome, or launch it through Start and read the outcome store. Answers have to be
 * scripted before the loop runs, and times are checked against the manual clock, so a minute of
 * retries costs no real minute.
 */
#include "daemon/orchestrator/handoff/handoff_takeovers.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "core/recording/session_ids.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/stop/handoff_outcome_store.h"
#include "tests/support/captured_log.h"
#include "tests/support/handoff_lease_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/manual_loop.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"
#include "tools/test_server/test_hub_server.h"
#include "tests/support/ended_runtime.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::ManualClock;
using testing_support::ManualLoop;
using testing_support::LoopbackTakeoverServer;
using testing_support::ScriptedLeaseHub;

// One session id in two spellings. The source context and the outcome keep the dashed form, while
// the hub call, the hosted set and the HTTP paths use the one without dashes.
constexpr char kTakenSource[] = "0a1b2c3d-0000-4000-8000-00000000000f";
constexpr char kTakenSourceCanonical[] = "0a1b2c3d00004000800000000000000f";
constexpr char kTakingSuccessor[] = "succ";

// Compares by the text of the parsed id, so a test has to insert the spelling without dashes for a
// match.
class SetOfHostedSessions final : public IHostedSessions {
 public:
  bool HostsSession(const SessionId& session) override { return hosted.contains(session.Text()); }
  std::set<std::string> hosted;
};

HandoffBeginResult Admit(std::string token, int32_t lease) {
  return HandoffBeginResult::Answered(HandoffTakeoverAdmission{.token = std::move(token), .lease_seconds = lease});
}
// A refusal is an answered result too, with the reason inside the admission. The kind alone
// therefore does not tell whether the takeover was admitted.
HandoffBeginResult Refuse(std::string refusal) {
  return HandoffBeginResult::Answered(HandoffTakeoverAdmission{.refusal = std::move(refusal)});
}

class HandoffTakeoversTest : public testing_support::ScratchDirTest {
 protected:
  // Scripts the plain successful case: the source has ended and holds one work item, the successor
  // holds none, and the declare and adopt calls succeed. The HTTP client is made only after the
  // server has started, as it needs the server's address.
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_TRUE(server_.Start());
    server_.takeover().Script("GET", std::string("/api/sessions/") + kTakenSourceCanonical + "/summary",
                              {{200, R"({"status":"Ended"})"}});
    server_.takeover().Script("GET", std::string("/api/work-items/session/") + kTakenSourceCanonical,
                              {{200, R"([{"work_item_id":"A"}])"}});
    server_.takeover().Script("GET", std::string("/api/work-items/session/") + kTakingSuccessor, {{200, "[]"}});
    server_.takeover().Script("GET", std::string("/api/sessions/") + kTakenSourceCanonical + "/plans", {{200, "[]"}});
    server_.takeover().Script("POST", "/api/work-items/declare", {{200, "{}"}});
    server_.takeover().Script("POST", "/api/loose-ends/adopt", {{200, R"({"results":[]})"}});
    outcomes_.emplace(root_.string(), clock_, Logger("test"));
    http_.emplace(io_, server_.base_url());
    Make(*http_);
  }

  // Builds the object under test from the fixture's current parts. A test that replaces the
  // server, the outcome store or the cancel source must call this again, or the takeovers go on
  // with the earlier ones. The old object is destroyed before its successor is built, so the two
  // do not overlap.
  void Make(ITakeoverServer& server) {
    takeovers_.reset();
    takeovers_ = std::make_unique<HandoffTakeovers>(
        io_.get_executor(),
        HandoffTakeoverParts{.hub = hub_, .outcomes = *outcomes_, .hosted = hosted_, .server = server, .clock = clock_},
        shutdown_.Token(), Logger("test"));
  }

  // Awaits the takeover itself and hands back its outcome, without going through Start and its
  // checks on the agent.
  HandoffOutcomeDto TakeOver(ManualLoop& loop) {
    return loop.Drive(takeovers_->TakeOverAsync("agent-1", source_, kTakingSuccessor, shutdown_.Token()));
  }
  HandoffOutcomeDto TakeOver() { return TakeOver(loop_); }

  // Runs the loop (the manual clock moving on) until no takeover runs.
  void UntilIdle() {
    // The lambda captures nothing and takes references as parameters. Parameters live in the
    // coroutine frame, while captures would be read through the lambda object, which has to
    // outlive each suspension.
    auto idle = [](HandoffTakeovers& takeovers, ManualClock& clock) -> asio::awaitable<void> {
      while (takeovers.RunningCount() > 0) co_await clock.Wait(250ms);
    };
    loop_.Drive(idle(*takeovers_, clock_));
  }

  // Sets both the session id and the transcript path, because Start does nothing while either is
  // absent. Each call gives a fresh agent record for the same successor session, which is how the
  // tests imitate a resume or a restart.
  std::shared_ptr<AgentInstance> Successor() {
    auto agent = std::make_shared<AgentInstance>(
        io_.get_executor(), AgentLaunchFacts{.id = "agent-1", .handoff_source = source_}, MakeShared<testing_support::EndedRuntime>());
    agent->session_id = kTakingSuccessor;
    agent->transcript_path = (root_ / "t.jsonl").string();
    return agent;
  }

  // Declared first and so destroyed last, after the timers, sockets and takeovers that use its
  // executor.
  asio::io_context io_;
  ManualClock clock_;
  ManualLoop loop_{io_, clock_};
  // For what answers only through the hub double, never over HTTP.
  ManualLoop hub_only_{io_, clock_, ManualLoop::Outside::kNothing};
  test_server::TestHubServer server_;
  ScriptedLeaseHub hub_{clock_};
  SetOfHostedSessions hosted_;
  std::optional<HandoffOutcomeStore> outcomes_;
  std::optional<LoopbackTakeoverServer> http_;
  // Plays the daemon's stop signal: its token goes both to the takeovers object and to each
  // takeover awaited directly.
  CancelSource shutdown_;
  // Declared after the hub, the store and the client it is built from, so it is destroyed before
  // them.
  std::unique_ptr<HandoffTakeovers> takeovers_;
  HandoffSourceContext source_{.session_id = kTakenSource, .title = "Fix the parser"};
};

TEST(HandoffLeaseTest, RenewalIsAThirdOfTheLeaseAtMostTwentySecondsWithTriesOfHalfThat) {
  // The interval is a third of the lease, capped at 20 s, and each try may last half the interval.
  // A lease of 30 s gives 10 s and 5 s; 60 s just reaches the cap; 600 s would give 200 s and is
  // cut to 20 s. 59 s shows the rounding down to whole nanoseconds. A zero, negative or absent
  // lease falls back to 20 s and 10 s.
  const std::vector<std::pair<std::optional<int32_t>, LeaseTiming>> cases = {
      {30, {10s, 5s}}, {600, {20s, 10s}}, {60, {20s, 10s}}, {59, {19s + 666'666'666ns, 9s + 833'333'333ns}},
      {3, {1s, 500ms}}, {0, {20s, 10s}},  {-5, {20s, 10s}}, {std::nullopt, {20s, 10s}},
  };
  for (const auto& [lease, timing] : cases) {
    EXPECT_EQ(HandoffLease::TimingFor(lease), timing) << lease.value_or(-1);
  }
}

TEST_F(HandoffTakeoversTest, BeginRetriesAnUnknownSuccessorEveryTwoSeconds) {
  // Three answers in order: the two refusals each cost a wait of 2 s, so the calls fall at 0, 2
  // and 4 s.
  hub_.begin_answers = {Refuse("successor_unknown"), Refuse("successor_unknown"), Admit("resv-1", 30)};
  const Clock::SteadyTime start = clock_.SteadyNow();
  Result<HandoffBeginResult> begun = loop_.Drive(takeovers_->BeginAsync("src", "succ", {}));
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->admission->token, "resv-1");
  ASSERT_EQ(hub_.begins.size(), 3u);
  EXPECT_EQ(hub_.begins[1] - start, 2s);
  EXPECT_EQ(hub_.begins[2] - start, 4s);
}

TEST_F(HandoffTakeoversTest, BeginGivesUpOnAnUnreachableServerAtSixtySeconds) {
  const Clock::SteadyTime start = clock_.SteadyNow();
  Result<HandoffBeginResult> begun = hub_only_.Drive(takeovers_->BeginAsync("src", "succ", {}));
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->kind, HandoffBeginResult::Kind::kUnreachable);
  // Tries at 0, 2, 4 and so on up to and including 60 s make 60 / 2 + 1 = 31. The result is still
  // a value, with the kind telling that the server was not reached.
  ASSERT_EQ(hub_.begins.size(), 31u);
  EXPECT_EQ(hub_.begins.back() - start, 60s);
  // Any other refusal is final at once.
  hub_.begins.clear();
  hub_.begin_answers = {Refuse("not_ended")};
  begun = hub_only_.Drive(takeovers_->BeginAsync("src", "succ", {}));
  EXPECT_EQ(begun->admission->refusal, "not_ended");
  EXPECT_EQ(hub_.begins.size(), 1u);
}

TEST_F(HandoffTakeoversTest, ASourceResumeLeaseIsAskedForAgainOnlyWhileTheServerIsUnreachable) {
  const Clock::SteadyTime start = clock_.SteadyNow();
  // Unreachable twice, then a try the server never answers: it is cut off
  // with the time left, and there is no time for another.
  hub_.source_resume_answers = {HandoffBeginResult::Unreachable(), HandoffBeginResult::Unreachable(), std::nullopt};
  // The clock moves a second at a time while the loop is idle.
  Result<HandoffBeginResult> begun = loop_.Drive(takeovers_->BeginSourceResumeAsync("agent-1", "src", {}), 1s);
  ASSERT_TRUE(begun);
  // The third try starts at 4 s and is cut off 56 s later, at the limit of 60 s. A try cut off by
  // the limit counts as unreachable and not as an error.
  EXPECT_EQ(begun->kind, HandoffBeginResult::Kind::kUnreachable);
  ASSERT_EQ(hub_.source_resumes.size(), 3u);
  EXPECT_EQ(hub_.source_resumes[1] - start, 2s);
  EXPECT_EQ(hub_.source_resumes[2] - start, 4s);
  EXPECT_EQ(clock_.SteadyNow() - start, 60s);
  EXPECT_EQ(hub_.resumed_source, "src");

  // Always unreachable: a try every 2 s, the last at 58 s.
  hub_.source_resumes.clear();
  // One scripted entry serves all the tries that follow.
  hub_.source_resume_answers = {HandoffBeginResult::Unreachable()};
  const Clock::SteadyTime again = clock_.SteadyNow();
  begun = loop_.Drive(takeovers_->BeginSourceResumeAsync("agent-1", "src", {}), 1s);
  ASSERT_TRUE(begun);
  // Tries at 0, 2 and so on up to 58 s make 30. At 60 s no time is left for another, unlike
  // BeginAsync, which makes its 31st try at exactly 60 s.
  ASSERT_EQ(hub_.source_resumes.size(), 30u);
  EXPECT_EQ(hub_.source_resumes.back() - again, 58s);

  // Any answer, a refusal of an unknown successor too, is final at once.
  for (const HandoffBeginResult& answer :
       {Refuse("successor_unknown"), HandoffBeginResult::Unsupported(), Admit("resv-2", 30)}) {
    hub_.source_resumes.clear();
    hub_.source_resume_answers = {answer};
    begun = loop_.Drive(takeovers_->BeginSourceResumeAsync("agent-1", "src", {}));
    ASSERT_TRUE(begun);
    // The hub's answer comes back unchanged. In particular "successor_unknown", which BeginAsync
    // retries, is final for a source resume.
    EXPECT_EQ(*begun, answer);
    EXPECT_EQ(hub_.source_resumes.size(), 1u);
  }
}

TEST_F(HandoffTakeoversTest, ACancelledSourceResumeLeaseRequestIsACancellation) {
  // An empty entry stands for a hub that does not answer, so only the cancellation at 5 s can end
  // the request before the limit of 60 s.
  hub_.source_resume_answers = {std::nullopt};
  CancelSource cancel;
  // The cancel source is taken by value so that the coroutine frame holds its own copy; cancelling
  // the copy reaches the token handed out below.
  auto cancel_soon = [](ManualClock& clock, CancelSource cancel) -> asio::awaitable<void> {
    co_await clock.Wait(5s);
    cancel.Cancel();
  };
  asio::co_spawn(io_, cancel_soon(clock_, cancel), testing_support::FailTestOnException{"cancel"});
  const Result<HandoffBeginResult> begun =
      loop_.Drive(takeovers_->BeginSourceResumeAsync("agent-1", "src", cancel.Token()));
  // Cancellation shows up in the outer Result, so a caller can tell it from an unreachable server,
  // which is a value inside it.
  ASSERT_FALSE(begun);
  EXPECT_TRUE(begun.error().IsCancelled());
  EXPECT_EQ(hub_.source_resumes.size(), 1u);
}

TEST_F(HandoffTakeoversTest, AnAdmittedTakeoverMovesTheWorkUnderTheReservationAndEndsTheLease) {
  hub_.begin_answers = {Admit("resv-9", 30)};
  const HandoffOutcomeDto outcome = TakeOver();
  EXPECT_EQ(outcome.state, "done") << outcome.detail.value_or("");
  EXPECT_EQ(outcome.source_session_id, kTakenSource);
  EXPECT_EQ(outcome.source_title, "Fix the parser");
  // The hub is asked with the id without dashes, although the source context holds the dashed one.
  EXPECT_EQ(hub_.begun_with, (std::pair<std::string, std::string>{kTakenSourceCanonical, kTakingSuccessor}));
  const std::vector<test_server::TakeoverRequest> requests = server_.takeover().Requests();
  ASSERT_FALSE(requests.empty());
  bool read_successor = false;
  for (const auto& request : requests) {
    // Reads have to carry the reservation as well as writes, so every recorded request is checked.
    EXPECT_EQ(request.Header("x-drav-source-reservation"), "resv-9") << request.path;
    read_successor |= request.path == std::string("/api/work-items/session/") + kTakingSuccessor;
  }
  EXPECT_TRUE(read_successor) << "the successor's own work items are read";
  // The lease is ended once, with the token of the admission.
  EXPECT_EQ(hub_.ended, std::vector<std::string>{"resv-9"});
}

TEST_F(HandoffTakeoversTest, OutcomesWithoutATakeover) {
  struct Case {
    std::string name;
    std::deque<HandoffBeginResult> answers;
    bool hosted;
    std::string state;
    std::string detail;
    size_t begins;
  };
  // A source still hosted here is refused before the hub is asked: an admission is scripted, yet
  // no begin call is counted. An answer with neither token nor refusal is treated as a refusal
  // with the detail "refused". The unknown successor is retried for the full 60 s, hence 31 calls.
  const std::vector<Case> cases = {
      {"source still hosted here", {Admit("t", 30)}, true, "refused", "source_active", 0},
      {"server without the methods", {HandoffBeginResult::Unsupported()}, false, "failed", "server_unsupported", 1},
      {"refused admission", {Refuse("not_ended")}, false, "refused", "not_ended", 1},
      {"admission with neither", {HandoffBeginResult::Answered({})}, false, "refused", "refused", 1},
      {"a successor the server never learns", {Refuse("successor_unknown")}, false, "refused", "successor_unknown",
       31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hub double is shared by all rows, so its records are emptied before each one.
    hub_.begins.clear();
    hub_.ended.clear();
    hub_.begin_answers = c.answers;
    hosted_.hosted.clear();
    if (c.hosted) hosted_.hosted.insert(kTakenSourceCanonical);
    const HandoffOutcomeDto outcome = TakeOver(hub_only_);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_EQ(hub_.begins.size(), c.begins);
    EXPECT_TRUE(hub_.ended.empty()) << "no lease was held";
  }
  // Checked once after all the rows: without an admission nothing is sent over HTTP.
  EXPECT_TRUE(server_.takeover().Requests().empty());
}

// A server that accepts the engine's connection and never answers: the
// takeover runs until something stops it.
class SilentServer {
 public:
  // Port 0 lets the system pick a free port, which BaseUrl then reads back. The accepted socket is
  // kept as a member, because closing it would end the client's wait.
  explicit SilentServer(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), socket_(io) {
    acceptor_.async_accept(socket_, [](const boost::system::error_code&) {});
  }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_;
};

TEST_F(HandoffTakeoversTest, ALostLeaseStopsTheTakeoverAsReservationLost) {
  SilentServer silent(io_);
  LoopbackTakeoverServer hanging(io_, silent.BaseUrl());
  Make(hanging);
  hub_.begin_answers = {Admit("resv-2", 30)};
  // A lease of 30 s is renewed first after 10 s, and that renewal is turned down. The work is
  // hanging on the silent server at that moment, so the lost lease is what stops it.
  hub_.renew_answer = false;
  testing_support::CapturedLog log;
  const Clock::SteadyTime start = clock_.SteadyNow();
  const HandoffOutcomeDto outcome = TakeOver();
  EXPECT_EQ(outcome.state, "failed");
  EXPECT_EQ(outcome.detail, "source_reservation_lost");
  ASSERT_EQ(hub_.renewals.size(), 1u);
  EXPECT_EQ(hub_.renewals[0] - start, 10s);
  // The end call is still sent for a lease that was lost.
  EXPECT_EQ(hub_.ended, std::vector<std::string>{"resv-2"});
  EXPECT_TRUE(log.Contains("Hand-off: agent agent-1 lost its takeover lease; the takeover stops"));
}

TEST_F(HandoffTakeoversTest, AHeldLeaseIsRenewedEveryIntervalUntilTheTakeoverEnds) {
  SilentServer silent(io_);
  LoopbackTakeoverServer hanging(io_, silent.BaseUrl());
  Make(hanging);
  hub_.begin_answers = {Admit("resv-3", 30)};
  // The daemon stops 35 s in: three renewals, 10 s apart, came before.
  auto stopper = [](ManualClock& clock, CancelSource shutdown) -> asio::awaitable<void> {
    // 35 s lies between the third renewal at 30 s and the next one due at 40 s, so the count does
    // not hang on which of two events at the same moment runs first.
    co_await clock.Wait(35s);
    shutdown.Cancel();
  };
  asio::co_spawn(io_, stopper(clock_, shutdown_), testing_support::FailTestOnException{"stopper"});
  const Clock::SteadyTime start = clock_.SteadyNow();
  (void)TakeOver();
  ASSERT_EQ(hub_.renewals.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(hub_.renewals[i] - start, 10s * (i + 1));
  EXPECT_EQ(hub_.renewed_tokens, std::set<std::string>{"resv-3"});
  // A stop by shutdown still ends the lease, and only once.
  EXPECT_EQ(hub_.ended, std::vector<std::string>{"resv-3"});
}

TEST_F(HandoffTakeoversTest, OneTakeoverPerSuccessorAndNoneAfterAFinishedOne) {
  hub_.begin_answers = {Admit("resv-4", 30)};
  testing_support::CapturedLog log;
  std::shared_ptr<AgentInstance> agent = Successor();
  takeovers_->Start(agent);
  takeovers_->Start(agent);  // from discovery, after the launch started it
  // Read before the loop has run at all: Start stores "running" itself and does not leave that to
  // the coroutine.
  EXPECT_EQ(outcomes_->Get(kTakingSuccessor)->state, "running");
  UntilIdle();
  EXPECT_EQ(outcomes_->Get(kTakingSuccessor)->state, "done");
  EXPECT_EQ(hub_.begins.size(), 1u);
  EXPECT_FALSE(agent->handoff_source) << "the source is settled";
  EXPECT_TRUE(log.Contains(std::string("Hand-off: agent agent-1 session succ took over ") + kTakenSource + ": done"));

  // A new agent record of the same successor (a resume): the stored "done"
  // stands.
  std::shared_ptr<AgentInstance> again = Successor();
  // This record has its own handoff source and has not been started before, so nothing on the
  // agent prevents a second takeover. Only the outcome in the store does.
  takeovers_->Start(again);
  // Gives any takeover that was started a chance to run, so that the unchanged count of begin
  // calls means something.
  loop_.Settle();
  EXPECT_EQ(hub_.begins.size(), 1u);
  EXPECT_EQ(takeovers_->RunningCount(), 0u);
}

TEST_F(HandoffTakeoversTest, NoStartBeforeTheSessionIsKnownAndRecorded) {
  std::shared_ptr<AgentInstance> agent = Successor();
  // First the session id is absent, then the transcript path; either gap alone makes Start return
  // without storing an outcome.
  agent->session_id.reset();
  takeovers_->Start(agent);
  agent->session_id = kTakingSuccessor;
  agent->transcript_path.reset();
  takeovers_->Start(agent);
  EXPECT_EQ(outcomes_->Get(kTakingSuccessor), std::nullopt);
  // The started mark must stay clear on the early return. Once set, it would turn the later call,
  // made with both values known, into a repeat.
  EXPECT_EQ(agent->handoff_takeover_started.load(), 0) << "a later call may still start it";
}

TEST_F(HandoffTakeoversTest, AStopDuringTheTakeoverLeavesRunningWhichRunsAgainAfterTheRestart) {
  SilentServer silent(io_);
  LoopbackTakeoverServer hanging(io_, silent.BaseUrl());
  Make(hanging);
  hub_.begin_answers = {Admit("resv-5", 30)};
  testing_support::CapturedLog log;
  takeovers_->Start(Successor());
  loop_.Settle();
  EXPECT_EQ(takeovers_->RunningCount(), 1u);
  shutdown_.Cancel();
  // Draining after the cancellation waits until the takeover has really unwound. It leaves
  // "running" in the store, which is how the next start can tell that the work was cut short.
  loop_.Drive(takeovers_->DrainAsync());
  EXPECT_EQ(takeovers_->RunningCount(), 0u);
  EXPECT_EQ(outcomes_->Get(kTakingSuccessor)->state, "running");
  EXPECT_FALSE(log.Contains("took over")) << "nothing is stored or logged for a stopped daemon";

  // The next daemon reads "interrupted" and takes over again.
  HandoffOutcomeStore reloaded(root_.string(), clock_, Logger("test"));
  // Loading the same directory turns a stored "running" into "interrupted". Unlike "done", that
  // state lets Start take over again.
  EXPECT_EQ(reloaded.Get(kTakingSuccessor)->state, "interrupted");
  outcomes_.emplace(root_.string(), clock_, Logger("test"));
  // A cancelled source stays cancelled, so the second daemon needs a new one. Make has to follow,
  // since it hands over both the new store and the new token.
  shutdown_ = CancelSource();
  Make(*http_);
  hub_.begin_answers = {Admit("resv-6", 30)};
  takeovers_->Start(Successor());
  UntilIdle();
  EXPECT_EQ(outcomes_->Get(kTakingSuccessor)->state, "done");
}

TEST_F(HandoffTakeoversTest, ShutdownWaitsAtMostFiveSecondsForRunningTakeovers) {
  SilentServer silent(io_);
  LoopbackTakeoverServer hanging(io_, silent.BaseUrl());
  Make(hanging);
  // The long lease puts the first renewal at 20 s, well past the drain limit, so no lease event
  // can end the takeover first.
  hub_.begin_answers = {Admit("resv-7", 600)};
  testing_support::CapturedLog log;
  takeovers_->Start(Successor());
  loop_.Settle();
  const Clock::SteadyTime start = clock_.SteadyNow();
  loop_.Drive(takeovers_->DrainAsync());
  // The shutdown token is not cancelled yet, so the wait can end only by its own limit. The range
  // leaves room for the steps in which the manual clock moves.
  EXPECT_GE(clock_.SteadyNow() - start, 5s);
  EXPECT_LT(clock_.SteadyNow() - start, 6s);
  EXPECT_TRUE(log.Contains("Hand-off: shutdown stopped waiting for 1 takeover(s)"));
  // The takeover still uses the hanging client, which is local to this test. It has to be stopped
  // and drained before that client is destroyed.
  shutdown_.Cancel();
  loop_.Drive(takeovers_->DrainAsync());
  EXPECT_EQ(takeovers_->RunningCount(), 0u);
}

}  // namespace
}  // namespace drav
