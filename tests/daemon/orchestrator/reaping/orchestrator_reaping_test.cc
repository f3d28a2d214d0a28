// Ending agents other than by their own exit: reviewers reaped or parked by
// a heartbeat, the stop sequence's own rules, agents at daemon shutdown, and
// the discovery that links an agent to its transcript.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/system_executor.hpp>
#include <map>
#include <memory>
#include <stdexcept>

#include "daemon/hub/sequenced_command_processor.h"
#include "daemon/orchestrator/acp_transcript_detection.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/support/activity_observer_double.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orchestrator_testing::ShChildRuntime;
using orchestrator_testing::ShPipeline;
using testing_support::AwaitInTest;

// A locator that asks `locate` at every poll.
template <typename LocateFn>
TranscriptLocator LocatorOf(LocateFn locate) {
  // Holds the callable itself, not what it captured by reference: a test whose lambda refers to
  // its locals must see the discovery finish before those locals go out of scope.
  class Locator final : public ITranscriptLocator {
   public:
    explicit Locator(LocateFn locate) : locate_(std::move(locate)) {}
    std::optional<FoundTranscript> Locate() override { return locate_(); }

   private:
    LocateFn locate_;
  };
  return std::make_shared<Locator>(std::move(locate));
}

// Counts the unlinked-agent warnings started and ended; each waits until
// the discovery ends.
class CountingWarning final : public IUnlinkedWarning {
 public:
  // Keeps a reference to the clock, so the clock must outlive the warning; the fixture passes its
  // own clock_.
  explicit CountingWarning(const Clock& clock) : clock_(clock) {}
  asio::awaitable<void> WarnWhileUnlinkedAsync(std::shared_ptr<AgentInstance>, CancelToken cancel) override {
    ++started;
    // Far longer than the time these tests let pass during a discovery, so it is the cancellation
    // that ends the wait. The count of ended warnings goes up after it, so a cancelled wait has to
    // return rather than leave the coroutine.
    co_await clock_.Wait(24h, cancel);
    ++ended;
  }
  int started = 0;
  int ended = 0;

 private:
  const Clock& clock_;
};

// A forwarder the test's own completion stands for: the drain waits on the
// handle's task, never on the forwarder's run.
class UnrunForwarder final : public IAcpTranscriptForwarder {
 public:
  asio::awaitable<Result<void>> RunAsync(CancelToken) override { co_return Result<void>(); }
};

// Runs an orchestrator over real sh children with a manual clock. Coroutines on io_ move on while
// a test drives or polls it, and timeouts pass when the clock is advanced; the children run by
// themselves, which is why exits are waited for with Drive rather than checked at once.
class OrchestratorReapingTest : public orchestrator_testing::OrchestratorFixture {
 public:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    pipeline_ = std::make_unique<ShPipeline>(io_.get_executor(), clock_);
    UseRecovery("reaping-" + root_.filename().string());
    AgentOrchestratorOptions options = BaseOptions();
    // The options share the atomic itself, not its value now: CheckShutdown stores into it after
    // the orchestrator has started, and the shutdown still sees the choice.
    options.loops.end_agents_on_shutdown = shutdown_ends_agents_;
    Shared<CountingWarning> warning = MakeShared<CountingWarning>(clock_);
    warning_ = warning;
    // Has to be in place before StartOrchestrator, which builds from parts_; warning_ keeps a
    // second handle to the same object so that tests can read its counts.
    parts_->unlinked_warning = warning;
    hub_->park_answer = ParkAnswer::kParked;
    StartOrchestrator(std::move(options));
    // The pointer exists once StartOrchestrator has run, and the pipeline needs it before the
    // dispatch starts to take launches. Swapping these steps would let a launch meet a pipeline
    // without its orchestrator.
    pipeline_->orchestrator = orchestrator_.get();
    StartDispatch(*pipeline_);
  }

  bool PumpsEnded() override { return pipeline_->pumps == 0; }

  // Moves the clock on in `step`s whenever something new waits on it.
  bool AdvanceUntil(const std::function<bool()>& condition, std::chrono::nanoseconds step = 5s) {
    // The bound makes a condition that is never met fail instead of hanging: 200 rounds cover at
    // most 1000 s of clock time at the default step, and 200 s at a step of 1 s.
    for (int round = 0; round < 200; ++round) {
      // Waits for a waiter before moving the clock. An advance made before a coroutine has begun
      // its wait would not count towards that wait, and the rounds would be spent for nothing.
      if (!Drive([&] { return condition() || clock_.WaiterCount() > 0; })) return false;
      if (condition()) return true;
      clock_.Advance(step);
      // Runs what the step woke, so that the next round looks at the waiters left after it and not
      // at those already due.
      io_.poll();
    }
    // The last step may have met the condition after the loop's own check.
    return condition();
  }

  // A running agent over a real child, with an activity clock.
  std::shared_ptr<AgentInstance> LaunchAgent(
      const std::string& id, LaunchKind kind = LaunchKind::kReviewFlow, ShChildRuntime::Behaviour behaviour = {},
      std::string script = "while read l; do [ \"$l\" = exit ] && exit 0; echo \"$l\"; done") {
    // Registered under the id before the launch is posted, as the pipeline finds the child's
    // script and behaviour by that id. The default script echoes each line and exits with 0 on the
    // line "exit", so a graceful stop can succeed.
    pipeline_->scripts[id] = {.text = std::move(script), .behaviour = behaviour};
    LaunchAgentCommand command;
    command.agent_id = id;
    command.prompt = "review it";
    command.vendor = "test";
    command.repo_path = root_.string();
    command.kind = kind;
    Post(dispatch_->HandleLaunchAgent(std::move(command)), "reaping test task");
    // The launch runs as a posted task; the agent can be fetched and changed once it is in the
    // table.
    EXPECT_TRUE(Drive([&] { return orchestrator_->Table().Find(id) != nullptr; }));
    auto agent = orchestrator_->Table().Find(id);
    // Puts the activity clock on the manual clock with an observer that watches nothing, so age
    // and idle time follow the test's advances and the activity sequence starts at 0.
    agent->activity_clock = std::make_shared<AgentActivityClock>(clock_, testing_support::UnwatchedActivity());
    return agent;
  }

  // Builds a candidate by hand, past the selection rules, so a claim can be tested with a reason
  // the agent's age would not give. The generation is read at this moment: activity between this
  // call and the claim makes a fenced claim give up.
  ReapCandidate Candidate(const std::shared_ptr<AgentInstance>& agent, std::string reason, bool fenced = true,
                          bool park = false) {
    return ReapCandidate{.agent = agent,
                         .reason = std::move(reason),
                         .activity_generation = agent->activity_clock ? agent->activity_clock->ActivitySeq() : 0,
                         .fenced_on_activity = fenced,
                         .park = park};
  }

  // Drives one claim to its answer. An empty optional equals neither true nor false, so a claim
  // that gives no answer also fails a comparison with false.
  std::optional<bool> Claim(ReapCandidate candidate, CancelToken cancel = {}) {
    return AwaitInTest(io_, orchestrator_->Reaping().TryClaimReapAsync(std::move(candidate), std::move(cancel)));
  }

  // Ends the orchestrator with one resumable reviewer and one plain agent running. With
  // ends_agents false the reviewer is parked and just "plain" is reported; with true nothing is
  // parked and both are reported.
  void CheckShutdown(bool ends_agents) {
    shutdown_ends_agents_->store(ends_agents);
    auto reviewer = LaunchAgent("rev", LaunchKind::kReviewFlow, {.transport = "app-server"});
    auto plain = LaunchAgent("plain", LaunchKind::kDefault);
    // The copied map keeps the runtimes alive and reachable after EndOrchestrator, for the exit
    // checks below.
    std::map<std::string, std::shared_ptr<ShChildRuntime>> runtimes = pipeline_->runtimes;
    EndOrchestrator();

    EXPECT_EQ(hub_->parks, ends_agents ? std::vector<std::string>{}
                                  : std::vector<std::string>{"rev||reviewer_parked_resumable"});
    EXPECT_TRUE(runtimes["plain"]->HasExited());
    // The parked reviewer's process ends as well: parking changes what the hub is told, not
    // whether the child survives.
    EXPECT_TRUE(runtimes["rev"]->HasExited());
    // Shutdown goes straight to one termination with a grace of 5 s and asks for no graceful exit
    // first; an ordinary stop gives 10 s, as AFailingGracefulPhaseStillTerminates shows.
    EXPECT_EQ(runtimes["plain"]->terminate_graces, std::vector<std::chrono::nanoseconds>{5s});
    EXPECT_EQ(runtimes["plain"]->graceful_requests, 0);
    // The terminated agents are reported ended; the parked one is not.
    std::vector<std::string> reported;
    for (const ShutdownReport& report : hub_->shutdown_reports) {
      reported.push_back(report.agent_id);
      EXPECT_EQ(report.status, "Failed");
      EXPECT_EQ(report.reason, "daemon_shutdown");
      // The report carries the code the child really ended with, so it cannot be sent before the
      // exit is known.
      EXPECT_EQ(report.exit_code, runtimes[report.agent_id]->ExitCode());
      EXPECT_TRUE(report.exit_code.has_value());
      EXPECT_EQ(report.daemon_instance_id, "instance-1");
    }
    // The agents end side by side and the order of their reports is not part of the rule, so the
    // ids are sorted before the comparison.
    std::sort(reported.begin(), reported.end());
    const std::vector<std::string> expected =
        ends_agents ? std::vector<std::string>{"plain", "rev"} : std::vector<std::string>{"plain"};
    EXPECT_EQ(reported, expected);
    // The count covers the agents left to terminate: in a restart the parked reviewer is already
    // off it, which leaves 1 of the 2.
    EXPECT_TRUE(log_.Contains(std::string("Terminating ") + (ends_agents ? "2" : "1") +
                              " agent(s) for daemon shutdown; reporting them ended within 5s"));
    EXPECT_EQ(orchestrator_->Table().Agents().size(), 0u);
  }

  std::unique_ptr<ShPipeline> pipeline_;
  // Starts false, so the tests that do not set it shut down the way a restart does.
  std::shared_ptr<std::atomic<bool>> shutdown_ends_agents_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CountingWarning> warning_;
};

// ---- Selection

class AppServerRuntime : public orchestrator_testing::ExitedRuntime {
 public:
  // The transport is what sets a resumable reviewer apart in these tests; the selection below
  // gives a plain ExitedRuntime to the cases that are not resumable.
  std::string RuntimeTransport() const override { return "app-server"; }
};

// Checks the selection rules by themselves, with no orchestrator and no child. Where several rules
// could match, the expected reason shows which comes first, and the near misses show where a limit
// begins.
TEST(ReviewerSelectionTest, TheFirstMatchingRuleSelects) {
  struct Case {
    std::string name;
    // Time since the start, while idle is the time since the last activity. Idle may not exceed
    // age, as the difference of the two becomes the activity clock's head start.
    std::chrono::milliseconds age;
    std::chrono::milliseconds idle;
    bool turn = false;
    bool resumable = false;
    bool park_in_flight = false;
    bool is_private = false;
    LaunchKind kind = LaunchKind::kReviewFlow;
    ReviewerReapLimits limits{};
    std::optional<std::string> reason;  // none: not selected
    // Whether later activity still saves the reviewer at the claim. The one unfenced case is the
    // lifetime cap reached in the middle of a turn, where activity goes on and would otherwise put
    // the reap off for good.
    bool fenced = true;
    bool park = false;
  };
  // A limit of zero turns its rule off, rather than making it match at once: the last case is 100
  // h old and 50 h idle and is still not selected.
  const ReviewerReapLimits off{.max_lifetime = 0ms, .idle_timeout = 0ms, .resumable_idle_timeout = 0ms,
                               .turn_wedge_ceiling = 0ms};
  // Pairs of cases bracket the limits. Idle for exactly 2 h is kept and 2 h + 1 ms is reaped, so
  // the comparison is strict. Past the lifetime, 30 s of quiet is too little and 40 s is enough. A
  // park in flight blocks a second park at 11 min idle, but not the idle rule at 2 h + 1 min.
  const std::vector<Case> cases = {
      {.name = "past the lifetime, quiet", .age = 6h + 10min, .idle = 40s, .reason = "reviewer_ttl_expired"},
      {.name = "past the lifetime, not yet quiet", .age = 6h + 10min, .idle = 30s},
      {.name = "past lifetime and wedge ceiling in a turn", .age = 7h + 5min, .idle = 10s, .turn = true,
       .reason = "reviewer_ttl_expired", .fenced = false},
      {.name = "past the lifetime in a turn", .age = 6h + 30min, .idle = 10s, .turn = true},
      {.name = "resumable and idle", .age = 1h, .idle = 11min, .resumable = true,
       .reason = "reviewer_parked_resumable", .park = true},
      {.name = "resumable with a park in flight", .age = 1h, .idle = 11min, .resumable = true,
       .park_in_flight = true},
      {.name = "resumable, park in flight, idle too long", .age = 3h, .idle = 2h + 1min, .resumable = true,
       .park_in_flight = true, .reason = "reviewer_idle_expired"},
      {.name = "idle too long", .age = 3h, .idle = 2h + 1ms, .reason = "reviewer_idle_expired"},
      {.name = "idle exactly the limit", .age = 3h, .idle = 2h},
      {.name = "wedged in a turn", .age = 2h, .idle = 61min, .turn = true, .reason = "turn_wedged"},
      {.name = "private", .age = 7h, .idle = 3h, .is_private = true},
      {.name = "not a review-flow agent", .age = 7h, .idle = 3h, .kind = LaunchKind::kReview},
      {.name = "every rule off", .age = 100h, .idle = 50h, .resumable = true, .limits = off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ManualClock clock;
    // Both runtimes differ in their transport alone, so the resumable cases test that one
    // property.
    HostedRuntimeRoles runtime = c.resumable ? HostedRuntimeRoles(MakeShared<AppServerRuntime>())
                                             : HostedRuntimeRoles(MakeShared<orchestrator_testing::ExitedRuntime>());
    auto agent = std::make_shared<AgentInstance>(boost::asio::system_executor(),
                                                 AgentInstance::Launch{.id = "r"}, runtime);
    agent->kind = c.kind;
    agent->status = agent_status::kRunning;
    agent->is_private = c.is_private;
    agent->park_attempt_in_flight = c.park_in_flight;
    // The manual clock moves on by the idle time alone, so the rest of the age is given here in
    // milliseconds. For an age of 3 h and an idle time of 2 h the head start is 1 h, and the
    // advance of 2 h below brings the age to 3 h.
    agent->activity_clock = std::make_shared<AgentActivityClock>(clock, testing_support::UnwatchedActivity(), 4, (c.age - c.idle).count());
    if (c.turn) agent->activity_clock->SetTurnInFlight(true);
    // Read after the turn is set, so that a step this may add to the sequence is included, and
    // before the advance, which is passing time and not activity.
    const int64_t generation = agent->activity_clock->ActivitySeq();
    clock.Advance(c.idle);

    const std::vector<ReapCandidate> found = FindReviewersToReap({agent}, c.limits);
    if (!c.reason) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].reason, *c.reason);
    EXPECT_EQ(found[0].fenced_on_activity, c.fenced);
    EXPECT_EQ(found[0].park, c.park);
    EXPECT_EQ(found[0].activity_generation, generation);
  }
}

// ---- The claim

TEST_F(OrchestratorReapingTest, AClaimWithTheSectionFreeStopsTheReviewer) {
  auto agent = LaunchAgent("r1");
  // 2 h 6 min is 2.1 h, the figure the log line prints for both age and idle, as nothing has been
  // active since the launch.
  clock_.Advance(2h + 6min);
  Post(orchestrator_->Reaping().ReapReviewerAsync(Candidate(agent, "reviewer_idle_expired")));
  ASSERT_TRUE(Drive([&] { return !hub_->unregistered.empty(); }));
  EXPECT_TRUE(log_.Contains("Reaping review-flow reviewer r1 (reviewer_idle_expired); age 2.1h, idle 2.1h"));
  // Stays at 1 after a won claim; the aborted claims further down leave it at 0, which is what
  // lets a later sweep try again.
  EXPECT_EQ(agent->reap_claimed.load(), 1);
  EXPECT_EQ(hub_->unregistered[0].stop_reason, "reviewer_idle_expired");
  EXPECT_EQ(orchestrator_->Table().Find("r1"), nullptr);
}

// Every way a claim gives up, and the reviewer stays as it was.
TEST_F(OrchestratorReapingTest, AbortedClaimsLeaveTheReviewerRunning) {
  struct Case {
    std::string name;
    // Makes the candidate together with the change that spoils it, so each case also fixes the
    // order of the two.
    std::function<ReapCandidate(const std::shared_ptr<AgentInstance>&)> prepare;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"activity moved",
       [&](const std::shared_ptr<AgentInstance>& agent) {
         // The candidate is taken first, at generation 0, and the activity then moves the sequence
         // to 1. In the other order both would be 1 and the claim would succeed.
         ReapCandidate candidate = Candidate(agent, "reviewer_idle_expired");
         agent->activity_clock->Advance();
         return candidate;
       },
       "aborted at the claim: activity advanced from generation 0 to 1 since it was selected"},
      {"replaced under its id",
       [&](const std::shared_ptr<AgentInstance>& agent) {
         HostedRuntimeRoles same(MakeShared<orchestrator_testing::ExitedRuntime>());
         same.runtime = agent->runtime;
         same.terminal = agent->terminal;
         auto stale =
             std::make_shared<AgentInstance>(io_.get_executor(), AgentInstance::Launch{.id = agent->id}, same);
         return Candidate(stale, "reviewer_idle_expired");
       },
       "aborted at the claim: agent_gone"},
      {"not running",
       [&](const std::shared_ptr<AgentInstance>& agent) {
         // The status changes with the generation untouched, so the claim can give up here because
         // of the status alone.
         orchestrator_->Table().SetStatus(*agent, agent_status::kStarting);
         return Candidate(agent, "turn_wedged");
       },
       "(turn_wedged) aborted at the claim: not_running"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh agent for each case: an aborted claim leaves the previous one running with its
    // changed status or activity.
    auto agent = LaunchAgent("r" + std::to_string(++n));
    EXPECT_EQ(Claim(c.prepare(agent)), false);
    EXPECT_TRUE(log_.Contains(c.logged));
    // An aborted claim must leave no trace: no claim mark, the end reason the agent had before,
    // and a living child. A leftover reason would be reported as the cause of a later, ordinary
    // exit.
    EXPECT_EQ(agent->reap_claimed.load(), 0);
    EXPECT_EQ(agent->pending_end_reason, "agent_exited");
    EXPECT_FALSE(agent->runtime->HasExited());
  }
  // A cancelled wait for the section answers false and logs nothing.
  auto agent = LaunchAgent("r9");
  // Keeps the section for the rest of the test, so the claim below has to wait and the
  // cancellation has something to cut short.
  auto held = AwaitInTest(io_, agent->BorrowedSnapshotGate().EnterAsync());
  CancelSource cancel;
  cancel.Cancel();
  // Comparing the number of entries catches any new line, whatever its text.
  const size_t logged = log_.Entries().size();
  EXPECT_EQ(Claim(Candidate(agent, "reviewer_idle_expired"), cancel.Token()), false);
  EXPECT_EQ(log_.Entries().size(), logged);
}

// A delivery holding the section for 20 s defers a fenced reap; the absolute
// lifetime cap claims without it and stops the reviewer.
TEST_F(OrchestratorReapingTest, AHeldSectionDefersOnlyFencedReaps) {
  auto agent = LaunchAgent("r1");
  auto held = AwaitInTest(io_, agent->BorrowedSnapshotGate().EnterAsync());
  ASSERT_TRUE(held && *held);

  std::optional<bool> fenced;
  // Counted before the claim starts, so a higher count means the claim has begun its wait for the
  // section. Advancing earlier would leave the 20 s to be counted from a later moment.
  const size_t waiting = clock_.WaiterCount();
  asio::co_spawn(io_, orchestrator_->Reaping().TryClaimReapAsync(Candidate(agent, "reviewer_ttl_expired"), {}),
                 [&](std::exception_ptr, bool claimed) { fenced = claimed; });
  ASSERT_TRUE(Drive([&] { return clock_.WaiterCount() > waiting; }));
  clock_.Advance(19s);
  // Gives a claim that gave up too early the chance to answer, so the check after 19 s means
  // something; one second more completes the 20 s.
  io_.poll();
  EXPECT_FALSE(fenced.has_value());
  clock_.Advance(1s);
  ASSERT_TRUE(Drive([&] { return fenced.has_value(); }));
  EXPECT_FALSE(*fenced);
  EXPECT_TRUE(log_.Contains("(reviewer_ttl_expired) aborted at the claim: delivery_in_progress"));

  // The section is still held here. The unfenced reap waits for it as well, but goes on without it
  // after 20 s, which is four of the 5 s steps below.
  Post(orchestrator_->Reaping().ReapReviewerAsync(Candidate(agent, "reviewer_ttl_expired", /*fenced=*/false)));
  ASSERT_TRUE(AdvanceUntil([&] { return !hub_->unregistered.empty(); }));
  EXPECT_TRUE(log_.Contains("without the per-agent delivery section: a delivery held it for more than 20s"));
  EXPECT_EQ(hub_->unregistered[0].stop_reason, "reviewer_ttl_expired");
}

TEST_F(OrchestratorReapingTest, OnlyOneOfTwoRacingClaimsWins) {
  auto agent = LaunchAgent("r1");
  std::vector<bool> answers;
  for (int i = 0; i < 2; ++i) {
    // Both candidates are built before io_ runs, so they carry the same generation. The loser then
    // fails on the other's claim and not on activity, as the log line checked below confirms.
    asio::co_spawn(io_, orchestrator_->Reaping().TryClaimReapAsync(Candidate(agent, "reviewer_idle_expired"), {}),
                   [&](std::exception_ptr, bool claimed) { answers.push_back(claimed); });
  }
  ASSERT_TRUE(Drive([&] { return answers.size() == 2; }));
  EXPECT_EQ(std::count(answers.begin(), answers.end(), true), 1);
  EXPECT_TRUE(log_.Contains("aborted at the claim: another claim got there first"));
}

// ---- Parking

TEST_F(OrchestratorReapingTest, ParkOutcomes) {
  struct Case {
    ParkAnswer answer;
    // A rejected park falls back to an ordinary stop under a reason of its own, while an ambiguous
    // one leaves the reviewer running, since the server may or may not have recorded it.
    std::optional<std::string> stop_reason;  // none: left running
    bool session_ended;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {ParkAnswer::kParked, "reviewer_parked_resumable", false,
       "Parked resumable review-flow reviewer p0 (canonical session ): slot freed"},
      {ParkAnswer::kRejected, "reviewer_park_rejected", true,
       "Park of review-flow reviewer p1 was REJECTED by the server"},
      {ParkAnswer::kAmbiguous, std::nullopt, false,
       "Park of review-flow reviewer p2 got no definite reply (ambiguous)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = "p" + std::to_string(i);
    SCOPED_TRACE(id);
    auto agent = LaunchAgent(id, LaunchKind::kReviewFlow, {.transport = "app-server"});
    // A precondition: without a resumable reviewer the outcomes below would not be those of a
    // park.
    ASSERT_TRUE(ReviewerReaping::IsResumableReviewer(*agent));
    hub_->park_answer = c.answer;
    // One hub serves all cases, so what an earlier case recorded is cleared; the parks are counted
    // from their present number instead.
    hub_->unregistered.clear();
    hub_->ended_sessions.clear();
    const size_t parks = hub_->parks.size();
    Post(orchestrator_->Reaping().ParkReviewerAsync(Candidate(agent, "reviewer_parked_resumable", true, true), {}));
    ASSERT_TRUE(Drive([&] { return hub_->parks.size() > parks; }));
    EXPECT_EQ(hub_->parks.back(), id + "||reviewer_parked_resumable");
    if (c.stop_reason) {
      ASSERT_TRUE(Drive([&] { return !hub_->unregistered.empty(); }));
      EXPECT_EQ(hub_->unregistered[0].stop_reason, *c.stop_reason);
      // A parked reviewer's session must stay open to be resumed, so the session is ended just
      // where the park was rejected.
      EXPECT_EQ(!hub_->ended_sessions.empty(), c.session_ended);
    } else {
      // No unregistration follows an ambiguous answer, so the cleared in-flight mark is the sign
      // that the attempt is over. Left set, it would keep the selection from choosing this
      // reviewer for parking again.
      ASSERT_TRUE(Drive([&] { return !agent->park_attempt_in_flight; }));
      EXPECT_EQ(agent->reap_claimed.load(), 0);
      EXPECT_EQ(agent->pending_end_reason, "agent_exited");
      EXPECT_EQ(orchestrator_->Table().Find(id), agent);
      EXPECT_FALSE(agent->runtime->HasExited());
      // A later sweep parks it.
      hub_->park_answer = ParkAnswer::kParked;
      // Shows that the claim was really given back: the same agent can be claimed anew, and this
      // time the park ends in a stop.
      Post(orchestrator_->Reaping().ParkReviewerAsync(Candidate(agent, "reviewer_parked_resumable", true, true), {}));
      ASSERT_TRUE(Drive([&] { return !hub_->unregistered.empty(); }));
      EXPECT_EQ(hub_->unregistered[0].stop_reason, "reviewer_parked_resumable");
    }
    EXPECT_TRUE(log_.Contains(c.logged));
  }
}

// ---- The stop sequence

TEST_F(OrchestratorReapingTest, AStopOutsideShutdownClearsTheResumeMark) {
  auto agent = LaunchAgent("a1", LaunchKind::kDefault);
  agent->resume_pending = true;
  // The orchestrator comes in as a parameter and not as a capture. The lambda is a temporary that
  // is gone after this statement, while the coroutine's frame keeps its own copy of the
  // parameters.
  Post([](AgentOrchestrator* o) -> asio::awaitable<void> {
    co_await o->RunEnd().HandleStopAgent("a1");
  }(orchestrator_.get()));
  // The agent has left the table by the end of the stop; the test's own pointer keeps it readable
  // for the check that follows.
  ASSERT_TRUE(Drive([&] { return !hub_->unregistered.empty(); }));
  EXPECT_FALSE(agent->resume_pending);
}

// A failure while waiting for the graceful exit still ends in termination.
TEST_F(OrchestratorReapingTest, AFailingGracefulPhaseStillTerminates) {
  // The child outlives the graceful request, so the stop's wait is the
  // first wait for its exit (the run end's comes only after it ended).
  auto agent = LaunchAgent("a1", LaunchKind::kDefault,
                           {.exit_wait_fails = true, .graceful_leaves_child_running = true});
  auto runtime = pipeline_->runtimes["a1"];
  Post([](AgentOrchestrator* o) -> asio::awaitable<void> {
    co_await o->RunEnd().HandleStopAgent("a1");
  }(orchestrator_.get()));
  // Steps of 1 s carry the stop through its waits, and the agent must leave the table even though
  // the wait for its exit failed.
  ASSERT_TRUE(AdvanceUntil([&] { return orchestrator_->Table().Find("a1") == nullptr; }, 1s));
  EXPECT_TRUE(log_.Contains("Graceful /exit failed for agent a1; falling back to SIGTERM"));
  // The failure is dealt with inside the graceful phase. Had it reached the handler around the
  // whole stop, this line would be logged and the termination might have been skipped.
  EXPECT_FALSE(log_.Contains("Error stopping agent a1"));
  EXPECT_EQ(runtime->terminate_graces, std::vector<std::chrono::nanoseconds>{10s});
  // The terminated child's end is seen once the kernel delivered it.
  EXPECT_TRUE(Drive([&] { return runtime->HasExited(); }));
}

// A wait for the exit that fails at the run's end counts as one that timed
// out: the agent is still reported, torn down and taken out of the table.
TEST_F(OrchestratorReapingTest, AFailingExitWaitAtTheRunsEndStillTearsTheAgentDown) {
  struct Case {
    std::string name;
    std::string script;
    bool still_running = false;
  };
  // The first script closes stdout and stderr, so the output ends while the process lives on; exec
  // puts sleep in the shell's place, which makes it the very child the disposal has to end. The
  // second gives an ordinary exit with a nonzero code.
  const std::vector<Case> cases = {
      {.name = "output closed, child still running", .script = "exec sleep 600 >&- 2>&-", .still_running = true},
      {.name = "child exited with 3", .script = "exit 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.still_running ? "running" : "exited";
    LaunchAgent(id, LaunchKind::kDefault, {.exit_wait_fails = true}, c.script);
    // Taken now, since the agent will be out of the table when its disposals and exit are checked.
    auto runtime = pipeline_->runtimes[id];
    ASSERT_TRUE(DriveAdvancing([&] { return orchestrator_->Table().Find(id) == nullptr; }));
    EXPECT_TRUE(log_.Contains("Error waiting for the exit for agent " + id));
    if (c.still_running) {
      EXPECT_TRUE(log_.Contains("Output of agent " + id + " ended while its process is still running"));
    }
    ASSERT_FALSE(hub_->statuses.empty());
    // The hub's records build up over both cases, so the last entry is the one that belongs to
    // this agent.
    EXPECT_EQ(hub_->statuses.back().agent_id, id);
    EXPECT_EQ(hub_->statuses.back().status, "Failed");
    ASSERT_FALSE(hub_->run_stops.empty());
    EXPECT_EQ(hub_->run_stops.back().first, id);
    EXPECT_EQ(hub_->run_stops.back().second.reason, "failed");
    ASSERT_FALSE(hub_->unregistered.empty());
    EXPECT_EQ(hub_->unregistered.back().agent_id, id);
    // Exactly one disposal: the failed wait must neither skip the teardown nor run it twice.
    EXPECT_EQ(runtime->disposals, 1);
    EXPECT_TRUE(Drive([&] { return runtime->HasExited(); })) << "the disposal ended the child";
  }
  EXPECT_EQ(pipeline_->pumps, 0);
}

// An ACP agent's run end disposes the runtime, so that its envelope stream
// completes, and gives the forwarder its budget to send the rest before the
// transcript work is cancelled: the last envelopes are not dropped.
TEST_F(OrchestratorReapingTest, TheRunsEndDrainsTheTranscriptForwarderBeforeCancellingIt) {
  struct Case {
    std::string id;
    bool forwarder_finishes = false;
  };
  for (const Case& c : {Case{.id = "drained", .forwarder_finishes = true}, Case{.id = "overdue"}}) {
    SCOPED_TRACE(c.id);
    auto agent = LaunchAgent(c.id, LaunchKind::kDefault);
    auto runtime = pipeline_->runtimes[c.id];
    auto transcript = std::make_shared<AgentAcpTranscript>();
    // Stands for the forwarder's run: as long as it is not set, the drain has to wait, and after 5
    // s give up.
    Completion<Done> forwarding(io_.get_executor());
    transcript->SetForwarder({.forwarder = MakeShared<UnrunForwarder>(), .run_task = forwarding});
    // Gives the agent the transcript's own cancel source, so that cancelling through the agent
    // also fires the callback registered below.
    agent->acp_cts = transcript->Cancel();
    agent->acp_transcript = transcript;
    // Stays at -1 if the cancellation never comes, so the check for at least 1 fails both then and
    // when the cancellation comes before the disposal.
    int disposals_at_cancel = -1;
    bool forwarded_at_cancel = false;
    // Records the state at the moment of the cancellation; looking after the run end could not
    // tell which of the steps came first.
    CancelRegistration on_cancel = transcript->Cancel().Token().OnCancel([&] {
      disposals_at_cancel = runtime->disposals;
      forwarded_at_cancel = forwarding.IsDone();
    });
    // The agent ends by itself: its output ends and the run end follows.
    Post([](std::shared_ptr<IHostedAgentRuntime> r) -> asio::awaitable<void> {
      (void)co_await r->SendUserInputAsync("exit");
    }(runtime));
    ASSERT_TRUE(DriveAdvancing([&] {
      // The forwarder delivers the rest once the stream completed.
      if (c.forwarder_finishes && runtime->disposals > 0) forwarding.TrySet(Done{});
      return orchestrator_->Table().Find(c.id) == nullptr;
    }));
    EXPECT_GE(disposals_at_cancel, 1) << "disposed before the cancellation";
    EXPECT_EQ(forwarded_at_cancel, c.forwarder_finishes);
    // The overdue case never sets the completion, so the budget runs out and is logged. The id in
    // the text keeps the two cases apart in the shared log.
    EXPECT_EQ(log_.Contains("ACP final transcript drain for agent " + c.id + " exceeded its 5s budget"),
              !c.forwarder_finishes);
  }
}

// ---- Shutdown

// A restart parks a resumable reviewer before terminating it; a plain stop
// terminates it like every other agent. Terminated agents are reported ended.
TEST_F(OrchestratorReapingTest, ARestartParksResumableReviewers) { CheckShutdown(/*ends_agents=*/false); }
TEST_F(OrchestratorReapingTest, APlainStopTerminatesEveryAgent) { CheckShutdown(/*ends_agents=*/true); }

// ---- Transcript discovery

TEST_F(OrchestratorReapingTest, DiscoveryLinksTheAgentOnceItsTranscriptAppears) {
  auto agent = LaunchAgent("a1", LaunchKind::kDefault);
  int polls = 0;
  TranscriptLocator locator = LocatorOf([&]() -> std::optional<FoundTranscript> {
    // Polls 1 and 2 find nothing and poll 3 finds the transcript. The later check for exactly 3
    // also proves that polling stops once the agent is linked.
    if (++polls < 3) return std::nullopt;
    return FoundTranscript{.session_id = "0f8fad5b-d9cb-469f-a165-70867728950e", .path = "/t/a1.jsonl"};
  });
  bool done = false;
  asio::co_spawn(io_, orchestrator_->Discovery().RunDiscoveryAsync(agent, locator),
                 [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(AdvanceUntil([&] { return done; }, 2s));
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(agent->session_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(agent->vendor_session, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(agent->transcript_path, "/t/a1.jsonl");
  // Comparing the whole list shows that the link is announced by a single heartbeat.
  EXPECT_EQ(hub_->heartbeats, std::vector<std::string>{"a1|0f8fad5b-d9cb-469f-a165-70867728950e"});
  ASSERT_FALSE(hub_->statuses.empty());
  EXPECT_EQ(hub_->statuses.back().status, "Running");
  EXPECT_EQ(hub_->statuses.back().session_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_TRUE(log_.Contains("Agent a1 linked to session 0f8fad5b-d9cb-469f-a165-70867728950e by matching"));
  EXPECT_EQ(warning_->started, 1);
  EXPECT_EQ(warning_->ended, 1) << "the warning ends with the discovery";
}

// Agents whose discoveries began at different moments look at once and
// then on one shared 2 s beat of the steady clock, 2 s apart: unlinked
// agents wake the daemon together, not each at a moment of its own.
TEST_F(OrchestratorReapingTest, DiscoveriesOfSeveralAgentsPollOnOneBeat) {
  using Time = Clock::SteadyTime;
  const std::vector<std::string> ids = {"b1", "b2", "b3"};
  std::map<std::string, std::vector<Time>> polls;
  std::map<std::string, Time> started;
  std::vector<std::shared_ptr<AgentInstance>> agents;
  int running = 0;
  // Each start a quarter of a second past a beat of its own, and the clock
  // moved in steps that land on every beat.
  clock_.Advance(2s - clock_.SteadyNow().time_since_epoch() % 2s + 250ms);
  // Runs everything that is ready, including what one handler posts for the next, so that each
  // poll is stamped with the time it was due.
  while (io_.poll() > 0) {
  }
  for (const std::string& id : ids) {
    agents.push_back(LaunchAgent(id, LaunchKind::kDefault));
    started[id] = clock_.SteadyNow();
    ++running;
    asio::co_spawn(io_, orchestrator_->Discovery().RunDiscoveryAsync(agents.back(), LocatorOf([this, &polls, id] {
                                                                       polls[id].push_back(clock_.SteadyNow());
                                                                       return std::optional<FoundTranscript>();
                                                                     })),
                   [&](std::exception_ptr) { --running; });
    // The first look must come with the clock standing still; the 500 ms that follow set the next
    // agent's start apart from this one.
    ASSERT_TRUE(Drive([&] { return polls[id].size() == 1; }));
    clock_.Advance(500ms);
    while (io_.poll() > 0) {
    }
  }
  // 24 steps of 250 ms make 6 s. From 1750 ms past the beat they pass the beats at 2, 4 and 6 s,
  // which gives the three shared polls asserted below.
  for (int step = 0; step < 24; ++step) {
    clock_.Advance(250ms);
    while (io_.poll() > 0) {
    }
  }

  // Polls up to this moment differ from agent to agent, so the comparison takes just the later
  // ones.
  const Time last_start = started[ids.back()];
  std::vector<Time> shared;  // b1's polls once every agent had begun
  for (const Time& at : polls[ids.front()]) {
    if (at > last_start) shared.push_back(at);
  }
  ASSERT_GE(shared.size(), 3u);
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const std::vector<Time>& times = polls[id];
    ASSERT_GE(times.size(), 3u);
    EXPECT_EQ(times.front(), started[id]) << "the first look comes at once";
    // The first gap is the rest of the way to the next beat: 1750, 1250 and 750 ms for the three
    // agents, not a full 2 s.
    EXPECT_LE(times[1] - times[0], 2s);
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_EQ(times[i].time_since_epoch() % 2s, std::chrono::nanoseconds::zero()) << "poll " << i << " on the beat";
      // The gap before poll 1 is the shortened one, so the exact 2 s holds from poll 2 on.
      if (i > 1) EXPECT_EQ(times[i] - times[i - 1], 2s);
    }
    std::vector<Time> later;
    for (const Time& at : times) {
      if (at > last_start) later.push_back(at);
    }
    EXPECT_EQ(later, shared) << "every agent polls at the same instants";
  }

  // The locators find nothing, so the agents' exit is what ends these discoveries. The wait below
  // is needed because they still refer to locals of this test.
  for (const auto& agent : agents) agent->exited_cts.Cancel();
  ASSERT_TRUE(Drive([&] { return running == 0; }));
}

// Found, but not (or not fully) linked, and nothing sent that should not be.
TEST_F(OrchestratorReapingTest, DiscoveryOutcomes) {
  struct Case {
    std::string name;
    // Applied after the launch and before the discovery, so each case meets a transcript that is
    // found at the first look.
    std::function<void(AgentInstance&)> prepare;
    std::optional<std::string> session_id;
    std::optional<std::string> transcript_path;
    bool sent;
  };
  // The first case holds the same digits as the found id, in upper case and without hyphens, and
  // they must stay as written. An agent that has ended is not linked at all; a private or refused
  // one is linked locally, but the hub hears nothing.
  const std::vector<Case> cases = {
      {"keeps its own session", [](AgentInstance& a) { a.session_id = "0F8FAD5BD9CB469FA16570867728950E"; },
       "0F8FAD5BD9CB469FA16570867728950E", "/t/found.jsonl", true},
      {"ended before", [&](AgentInstance& a) { orchestrator_->Table().SetStatus(a, agent_status::kCompleted); },
       std::nullopt, std::nullopt, false},
      {"private", [](AgentInstance& a) { a.is_private = true; }, "0f8fad5b-d9cb-469f-a165-70867728950e",
       "/t/found.jsonl", false},
      {"registration refused", [](AgentInstance& a) { a.registration_refused = true; },
       "0f8fad5b-d9cb-469f-a165-70867728950e", "/t/found.jsonl", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = LaunchAgent("d" + std::to_string(++n), LaunchKind::kDefault);
    c.prepare(*agent);
    // Cleared after the preparation, so that messages from the launch or the status change are not
    // taken for the discovery's.
    hub_->heartbeats.clear();
    hub_->statuses.clear();
    TranscriptLocator locator = LocatorOf([] {
      return std::optional<FoundTranscript>(
          FoundTranscript{.session_id = "0f8fad5b-d9cb-469f-a165-70867728950e", .path = "/t/found.jsonl"});
    });
    // The wrapper gives AwaitInTest a value to return, as the discovery itself yields none. No
    // clock step is needed, since the locator answers at the first look.
    AwaitInTest(io_, [](AgentOrchestrator* o, std::shared_ptr<AgentInstance> agent,
                        TranscriptLocator locator) -> asio::awaitable<bool> {
      co_await o->Discovery().RunDiscoveryAsync(agent, locator);
      co_return true;
    }(orchestrator_.get(), agent, locator));
    EXPECT_EQ(agent->session_id, c.session_id);
    EXPECT_EQ(agent->transcript_path, c.transcript_path);
    EXPECT_EQ(!hub_->heartbeats.empty(), c.sent);
    EXPECT_EQ(!hub_->statuses.empty(), c.sent);
  }
}

// An exit before the transcript appears ends the discovery quietly; a
// failing locator is logged once.
TEST_F(OrchestratorReapingTest, DiscoveryEndsWithTheAgentAndLogsAFailure) {
  auto agent = LaunchAgent("a1", LaunchKind::kDefault);
  bool done = false;
  asio::co_spawn(
      io_,
      orchestrator_->Discovery().RunDiscoveryAsync(agent, LocatorOf([] { return std::optional<FoundTranscript>(); })),
      [&](std::exception_ptr) { done = true; });
  // The exit must come while the discovery is under way, and the started warning shows that it is.
  ASSERT_TRUE(Drive([&] { return warning_->started == 1; }));
  // The clock is not advanced here, so the exit itself has to wake the discovery from its wait for
  // the next beat.
  agent->exited_cts.Cancel();
  ASSERT_TRUE(Drive([&] { return done; }));
  EXPECT_EQ(warning_->ended, 1);
  EXPECT_FALSE(log_.Contains("Transcript-based session-id detection failed"));
  EXPECT_EQ(agent->session_id, std::nullopt);

  // A second agent is needed, as the first one's exit is already signalled and would end a new
  // discovery by itself.
  auto broken = LaunchAgent("a2", LaunchKind::kDefault);
  AwaitInTest(io_, [](AgentOrchestrator* o, std::shared_ptr<AgentInstance> agent) -> asio::awaitable<bool> {
    // The exception has to be caught inside the discovery: it becomes the log line below, and the
    // wrapper goes on to its return.
    co_await o->Discovery().RunDiscoveryAsync(agent, LocatorOf([]() -> std::optional<FoundTranscript> {
      throw std::runtime_error("transcript directory unreadable");
    }));
    co_return true;
  }(orchestrator_.get(), broken));
  EXPECT_TRUE(log_.Contains("Transcript-based session-id detection failed for agent a2; nothing else assigns one"));
  // One warning for each agent: the failing discovery has to end its warning just as the quiet one
  // did.
  EXPECT_EQ(warning_->ended, 2);
}

}  // namespace
}  // namespace drav
