#include "daemon/lifecycle/restart_coordinator.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/fs/shared_read.h"
#include "core/store/daemon_markers.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

// Counters the test moves by hand.
struct RestartTestWorkload final : IRestartWorkload {
  bool evaluation = false;
  int32_t launches = 0;
  int32_t flow = 0;
  int32_t agents = 0;
  // The defaults describe an idle daemon, so a queued restart fires at the next evaluation unless
  // a test sets one of these fields first.
  bool at_boundary = true;
  bool EvaluationPrepared() const override { return evaluation; }
  int32_t LaunchesInAdmission() const override { return launches; }
  int32_t FlowParticipantsMidRound() const override { return flow; }
  int32_t ActiveCount() const override { return agents; }
  bool InteractiveAgentsAtTurnBoundary() const override { return at_boundary; }
};

// One field drives both answers, so a test cannot set up a strategy that contradicts itself.
// kFailed still counts as able to restart; only kNothingDone plays the foreground daemon.
struct RestartTestStrategy final : IRestartStrategy {
  RestartOutcome outcome = RestartOutcome::kRestarting;
  int runs = 0;
  RestartOutcome Restart() override {
    // Counted before the outcome is returned, so failed and refused attempts show up in `runs`
    // too.
    ++runs;
    return outcome;
  }
  bool CanRestart() const override { return outcome != RestartOutcome::kNothingDone; }
};

class RestartCoordinatorTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    program_ = root_ / "bin" / "drav-daemon";
    std::filesystem::create_directories(program_.parent_path());
    // These 11 bytes are the baseline. The tests later write 23 bytes, so the length differs even
    // where the file system's timestamps are too coarse to show the change.
    std::ofstream(program_, std::ios::binary) << "old program";
  }

  // Each call replaces the coordinator, so a reference from an earlier call dangles, while the
  // strategy, workload, vendor lists and clock carry over. Turns may hold a restart for at most
  // 300 s here, and the waits in the tests below are counted against that number.
  RestartCoordinator& Make(std::optional<BinarySnapshot> startup_stat = std::nullopt) {
    RestartCoordinator::Options options{
        .store = DaemonStore((root_ / "daemons").string()),
        .name = "box",
        .running_version = "1.2.3",
        .startup_stat = std::move(startup_stat),
        .program_path = program_.string(),
        .max_turn_wait = seconds(300)};
    coordinator_ = std::make_unique<RestartCoordinator>(std::move(options), strategy_, workload_, vendors_, clock_,
                                                        Logger("drav.Lifecycle.RestartCoordinator"));
    return *coordinator_;
  }

  static std::optional<BinarySnapshot> Stat(const std::string& path) {
    // F_OK asks only whether the path exists, not whether it may be read or run.
    return BinarySnapshot::StatBinaryAt(path, [](const std::string& p) { return ::access(p.c_str(), F_OK) == 0; });
  }

  std::filesystem::path MarkerPath() const { return root_ / "daemons" / "box.restart-pending"; }
  // Gives nullopt both for an absent file and for one that does not parse. Tests that need the
  // file to be gone therefore check exists() on MarkerPath() instead.
  std::optional<DaemonRestartMarker> Marker() const {
    auto text = SharedFileText::ReadAllTextShared(MarkerPath().string());
    if (!text) return std::nullopt;
    auto marker = json::Read<DaemonRestartMarker>(*text);
    if (!marker) return std::nullopt;
    return *marker;
  }

  // Starts the service loop and waits until it waits for its first tick.
  void StartLoop() {
    asio::co_spawn(io_, coordinator_->ExecuteAsync(stopping_.Token()),
                   testing_support::FailTestOnException{"restart coordinator"});
    // A single waiter on the clock means the loop is parked. Advancing the clock before that could
    // let the loop start its first wait from the later time.
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      io_.poll();
      return clock_.WaiterCount() == 1;
    }));
  }
  // One tick: the evaluation runs and the loop waits again.
  void Tick() {
    clock_.Advance(RestartCoordinator::kTick);
    // Polls before it counts, so work made ready by the advance runs before the loop is taken to
    // be parked again.
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      io_.poll();
      return clock_.WaiterCount() == 1;
    }));
  }
  void TearDown() override {
    // The loop ends before the clock and the coordinator it uses go.
    stopping_.Cancel();
    // EXPECT rather than ASSERT, because an ASSERT would return here on a timeout and skip the
    // rest of the clean-up. Tests that never started the loop have no waiter and pass at once.
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      io_.poll();
      return clock_.WaiterCount() == 0;
    }));
    // The waiter can be gone while handlers are still ready to run; this last poll lets them
    // finish.
    io_.poll();
    work_.reset();
    ScratchDirTest::TearDown();
  }

  std::filesystem::path program_;
  testing_support::CapturedLog log_;
  asio::io_context io_;
  // Keeps poll() working after the loop ran out of work once.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  CancelSource stopping_;
  testing_support::ManualClock clock_{std::chrono::system_clock::time_point(seconds(1'800'000'000))};
  Shared<RestartTestWorkload> workload_ = MakeShared<RestartTestWorkload>();
  Shared<RestartTestStrategy> strategy_ = MakeShared<RestartTestStrategy>();
  struct TestVendorWatch final : IVendorInstallWatch {
    std::vector<std::string> InstalledVendors() const override { return installed; }
    std::vector<std::string> AdvertisedVendors() const override { return advertised; }
    std::vector<std::string> installed;
    std::vector<std::string> advertised;
  };
  Shared<TestVendorWatch> vendors_ = MakeShared<TestVendorWatch>();
  // Aliases into the vendor watch, so they must stay declared after `vendors_`: members are
  // initialised in declaration order.
  std::vector<std::string>& installed_ = vendors_->installed;
  std::vector<std::string>& advertised_ = vendors_->advertised;
  // Declared last and so destroyed first, while the clock and the other members handed to it still
  // exist.
  std::unique_ptr<RestartCoordinator> coordinator_;
};

TEST(RestartDecisionTest, BinaryChangedAndShouldFire) {
  const BinarySnapshot base{.path = "/p", .length = 10, .last_write_ns = 5, .current_target = "v1"};
  // Changes one field of a copy, so each expectation below shows that this field alone is enough
  // to count as a change.
  auto with = [&](auto change) {
    BinarySnapshot s = base;
    change(s);
    return std::optional<BinarySnapshot>(s);
  };
  // A snapshot that is absent on either side is never a change, so a program that vanishes for a
  // moment does not queue a restart.
  EXPECT_FALSE(RestartDecision::BinaryChanged(std::nullopt, base));
  EXPECT_FALSE(RestartDecision::BinaryChanged(base, std::nullopt));
  EXPECT_FALSE(RestartDecision::BinaryChanged(base, base));
  EXPECT_TRUE(RestartDecision::BinaryChanged(base, with([](BinarySnapshot& s) { s.length = 11; })));
  EXPECT_TRUE(RestartDecision::BinaryChanged(base, with([](BinarySnapshot& s) { s.last_write_ns = 6; })));
  EXPECT_TRUE(RestartDecision::BinaryChanged(base, with([](BinarySnapshot& s) { s.current_target = "v2"; })));
  EXPECT_TRUE(RestartDecision::BinaryChanged(base, with([](BinarySnapshot& s) { s.current_target.reset(); })));

  // The fields follow the parameter order of ShouldFire(). The rows add up to one rule: pending,
  // not busy, and at least one of immediate, no wait armed, at a boundary, or expired.
  struct Case {
    bool pending, busy, immediate, armed, at_boundary, expired, fire;
  };
  for (const Case& c : std::vector<Case>{
           {false, false, true, false, true, true, false},   // nothing queued
           {true, true, true, false, true, true, false},     // busy holds everything
           {true, false, true, true, false, false, true},    // immediate ignores turns
           {true, false, false, false, false, false, true},  // no turn wait armed
           {true, false, false, true, false, false, false},  // waits for the turn
           {true, false, false, true, true, false, true},    // turn boundary reached
           {true, false, false, true, false, true, true},    // the turn wait ran out
       }) {
    EXPECT_EQ(RestartDecision::ShouldFire(c.pending, c.busy, c.immediate, c.armed, c.at_boundary, c.expired), c.fire)
        << c.pending << c.busy << c.immediate << c.armed << c.at_boundary << c.expired;
  }
}

TEST_F(RestartCoordinatorTest, AReplacedProgramQueuesAndFiresAtTheFirstTurnBoundary) {
  std::filesystem::create_directories(MarkerPath().parent_path());
  // Not valid marker text, so Marker() would give nullopt with or without the clean-up; only
  // exists() can show that the loop's start removed it.
  std::ofstream(MarkerPath()) << "left by an earlier run";
  Make(Stat(program_.string()));
  StartLoop();
  EXPECT_FALSE(std::filesystem::exists(MarkerPath()));

  Tick();
  EXPECT_FALSE(Marker());
  // Set before the program changes; otherwise the tick that detects the change would also fire the
  // restart and leave no queued state to look at.
  workload_->at_boundary = false;
  std::ofstream(program_, std::ios::binary) << "the new, longer program";
  Tick();
  const auto marker = Marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->reason, "self-detected");
  EXPECT_EQ(marker->running_version, "1.2.3");
  EXPECT_TRUE(log_.Contains("Restart-after-update queued (self-detected); will apply when idle"));
  EXPECT_EQ(strategy_->runs, 0);

  // A flow round holds it even at a turn boundary.
  workload_->at_boundary = true;
  workload_->flow = 1;
  Tick();
  EXPECT_EQ(strategy_->runs, 0);
  workload_->flow = 0;
  Tick();
  EXPECT_EQ(strategy_->runs, 1);
  // Once the restart has fired, a further evaluation reports it as under way and does not run the
  // strategy again.
  EXPECT_EQ(coordinator_->Evaluate(), RestartEvaluation::kUnderWay);
  EXPECT_EQ(strategy_->runs, 1);
}

TEST_F(RestartCoordinatorTest, ATurnThatNeverEndsIsCutAfterTheMaximumWaitUnlessHardWorkRuns) {
  Make(Stat(program_.string()));
  StartLoop();
  workload_->at_boundary = false;
  // Stays at 1 to the end of the test, yet the restart fires: a flow round holds it only until the
  // maximum wait, whereas a launch in admission holds it beyond that.
  workload_->flow = 1;
  std::ofstream(program_, std::ios::binary) << "the new, longer program";
  Tick();  // detected now; the wait runs from here
  // The wait expires on the 20th tick after detection, so a tick is 15 s: 19 ticks make 285 s,
  // still under 300. A different kTick or maximum needs a different count here.
  for (int i = 0; i < 19; ++i) Tick();
  EXPECT_EQ(strategy_->runs, 0);
  workload_->launches = 1;
  Tick();  // 300 s: expired, but a launch is in admission
  EXPECT_EQ(strategy_->runs, 0);
  workload_->launches = 0;
  // The expired wait stays expired, so the restart fires on the first tick after the launch
  // clears, with no new 300 s.
  Tick();
  EXPECT_EQ(strategy_->runs, 1);
}

TEST_F(RestartCoordinatorTest, AnUnreadableProgramDetectsNothing) {
  Make(std::nullopt);
  // Removed before the loop starts, so that the start cannot take a baseline from the file either.
  std::filesystem::remove(program_);
  StartLoop();  // no baseline: the program is missing
  std::ofstream(program_, std::ios::binary) << "appears later";
  // The first tick finds a file where there was none, the second finds it unchanged; neither
  // counts as a replacement.
  Tick();
  Tick();
  EXPECT_FALSE(Marker());
  EXPECT_EQ(strategy_->runs, 0);
}

TEST_F(RestartCoordinatorTest, AForcedRequestWaitsOnlyForHardWorkAndWritesNoMarker) {
  RestartCoordinator& coordinator = Make();
  // Forced while an evaluation runs: queued without a marker, fired once
  // the evaluation ended, even mid-turn.
  workload_->evaluation = true;
  workload_->at_boundary = false;
  // The three flags are force, turn boundary and when idle, in that order; with all of them false
  // it is a plain request, recorded as "requested".
  EXPECT_EQ(coordinator.RequestRestart(true, false, false), RestartEvaluation::kQueued);
  EXPECT_FALSE(std::filesystem::exists(MarkerPath()));
  EXPECT_EQ(coordinator.Evaluate(), RestartEvaluation::kQueued);
  workload_->evaluation = false;
  EXPECT_EQ(coordinator.Evaluate(), RestartEvaluation::kUnderWay);
  EXPECT_EQ(strategy_->runs, 1);
}

TEST_F(RestartCoordinatorTest, ASecondTurnBoundaryRequestKeepsTheFirstOnesClock) {
  RestartCoordinator& coordinator = Make();
  workload_->at_boundary = false;
  EXPECT_EQ(coordinator.RequestRestart(false, true, false), RestartEvaluation::kQueued);
  EXPECT_EQ(Marker()->reason, "turn-boundary");
  clock_.Advance(seconds(200));
  EXPECT_EQ(coordinator.RequestRestart(false, true, false), RestartEvaluation::kQueued);
  // 200 + 99 = 299 s since the first request, one short of the maximum. Had the second request
  // restarted the wait, only 100 s would have passed at the final evaluation and it would still be
  // queued.
  clock_.Advance(seconds(99));
  EXPECT_EQ(coordinator.Evaluate(), RestartEvaluation::kQueued);
  clock_.Advance(seconds(1));
  EXPECT_EQ(coordinator.Evaluate(), RestartEvaluation::kUnderWay);
}

TEST_F(RestartCoordinatorTest, AWhenIdleRequestWaitsForAnEmptyAgentTable) {
  RestartCoordinator& coordinator = Make();
  // The workload stays at a turn boundary throughout, so it is the agent count alone that holds
  // this request, down to the last agent.
  workload_->agents = 2;
  EXPECT_EQ(coordinator.RequestRestart(false, false, true), RestartEvaluation::kQueued);
  EXPECT_EQ(Marker()->reason, "when-idle");
  workload_->agents = 1;
  EXPECT_EQ(coordinator.Evaluate(), RestartEvaluation::kQueued);
  workload_->agents = 0;
  EXPECT_EQ(coordinator.Evaluate(), RestartEvaluation::kUnderWay);
}

TEST_F(RestartCoordinatorTest, StrategyOutcomes) {
  {
    SCOPED_TRACE("a failed start is retried by the next evaluation");
    strategy_->outcome = RestartOutcome::kFailed;
    RestartCoordinator& coordinator = Make();
    EXPECT_EQ(coordinator.RequestRestart(false, false, false), RestartEvaluation::kStartFailed);
    EXPECT_EQ(Marker()->reason, "requested");
    EXPECT_EQ(coordinator.Evaluate(), RestartEvaluation::kStartFailed);
    strategy_->outcome = RestartOutcome::kRestarting;
    EXPECT_EQ(coordinator.Evaluate(), RestartEvaluation::kUnderWay);
    // One run by the request itself, which evaluates at once, and one by each of the two
    // evaluations.
    EXPECT_EQ(strategy_->runs, 3);
  }
  {
    SCOPED_TRACE("a foreground daemon refuses every request at once, says why once, and queues nothing");
    strategy_->runs = 0;
    strategy_->outcome = RestartOutcome::kNothingDone;
    // With an agent active, a when-idle request would normally queue; here it must be refused at
    // once instead of waiting for the table to empty.
    workload_->agents = 1;
    // Clears any marker left by the first block, so the exists() check below speaks only for this
    // coordinator. remove() just returns false if there is none.
    std::filesystem::remove(MarkerPath());
    RestartCoordinator& coordinator = Make();
    EXPECT_EQ(coordinator.RequestRestart(true, false, false), RestartEvaluation::kForegroundOnly);
    EXPECT_EQ(coordinator.RequestRestart(false, false, true), RestartEvaluation::kForegroundOnly);
    EXPECT_EQ(coordinator.RequestRestart(false, true, false), RestartEvaluation::kForegroundOnly);
    EXPECT_FALSE(std::filesystem::exists(MarkerPath()));
    workload_->agents = 0;
    // kQueued is also the answer when nothing is pending. Had one of the refused requests been
    // kept, the now empty agent table would have let it fire here and raised the run count.
    EXPECT_EQ(coordinator.Evaluate(), RestartEvaluation::kQueued);
    EXPECT_EQ(strategy_->runs, 1);
  }
}

TEST_F(RestartCoordinatorTest, AnInstalledAgentProgramQueuesOneIdleRestart) {
  strategy_->outcome = RestartOutcome::kNothingDone;
  installed_ = {"claude", "codex"};
  RestartCoordinator& coordinator = Make();
  // Nothing advertised yet: nothing is new.
  EXPECT_EQ(coordinator.Evaluate(), RestartEvaluation::kQueued);
  EXPECT_FALSE(log_.Contains("A coding agent CLI was installed"));

  // The second installed vendor is now absent from a list that is no longer empty, which is what
  // makes it new. The active agent holds the restart back, so the queued state can be seen.
  advertised_ = {"claude"};
  workload_->agents = 1;
  EXPECT_EQ(coordinator.Evaluate(), RestartEvaluation::kQueued);
  EXPECT_TRUE(log_.Contains("A coding agent CLI was installed"));
  EXPECT_FALSE(std::filesystem::exists(MarkerPath()));
  workload_->agents = 0;
  // The idle restart reaches the strategy, which does nothing, and that outcome comes back as
  // kForegroundOnly.
  EXPECT_EQ(coordinator.Evaluate(), RestartEvaluation::kForegroundOnly);
  // Suppressed for the rest of this process; the coordinator is idle again.
  EXPECT_EQ(coordinator.Evaluate(), RestartEvaluation::kQueued);
  EXPECT_EQ(coordinator.Evaluate(), RestartEvaluation::kQueued);
  EXPECT_EQ(strategy_->runs, 1);
  // A later request still reaches the strategy.
  EXPECT_EQ(coordinator.RequestRestart(true, false, false), RestartEvaluation::kForegroundOnly);
  EXPECT_EQ(strategy_->runs, 2);
}

TEST_F(RestartCoordinatorTest, TheTurnBoundaryWaitPollsEachSecondUntilTheBoundaryOrTheMaximum) {
  RestartCoordinator& coordinator = Make();
  auto wait = [&](std::optional<Result<bool>>& answer) {
    // The lambda takes its references as parameters because those are kept in the coroutine frame;
    // captures would die with the temporary lambda. `answer` must outlive the coroutine, which
    // writes to it at the end.
    asio::co_spawn(
        io_,
        [](RestartCoordinator& c, std::optional<Result<bool>>& out) -> asio::awaitable<void> {
          out = co_await c.WaitForTurnBoundaryAsync({});
        }(coordinator, answer),
        testing_support::FailTestOnException{"turn wait"});
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      io_.poll();
      return clock_.WaiterCount() == 1 || answer.has_value();
    }));
  };
  {
    workload_->at_boundary = false;
    std::optional<Result<bool>> answer;
    wait(answer);
    clock_.Advance(seconds(1));
    io_.poll();
    // Changed between two polls of the wait, so it is noticed only when the next second has
    // passed.
    workload_->at_boundary = true;
    clock_.Advance(seconds(1));
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      io_.poll();
      return answer.has_value();
    }));
    EXPECT_TRUE(answer->value());
  }
  {
    // The block above left the workload at a boundary, which would end this wait without running
    // into the maximum.
    workload_->at_boundary = false;
    std::optional<Result<bool>> answer;
    wait(answer);
    // 299 one-second polls leave the wait parked; the 300th reaches the maximum and ends it with
    // the value false, an ordinary answer rather than an error.
    for (int i = 0; i < 299; ++i) {
      clock_.Advance(seconds(1));
      ASSERT_TRUE(testing_support::WaitUntil([&] {
        io_.poll();
        return clock_.WaiterCount() == 1;
      }));
    }
    EXPECT_FALSE(answer.has_value());
    clock_.Advance(seconds(1));
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      io_.poll();
      return answer.has_value();
    }));
    EXPECT_FALSE(answer->value());
  }
}

}  // namespace
}  // namespace drav
