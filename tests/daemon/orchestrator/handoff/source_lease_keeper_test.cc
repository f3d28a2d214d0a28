/*
 * Checks the keeper that holds the lease on a session while it is resumed in place. It renews at a
 * fixed interval, renews at once when asked to confirm, and ends the lease on disposal or, after a
 * hand-over to a process, once that process has exited. Its hub calls pass through a real
 * HandoffTakeovers to a scripted hub. Time is manual, but the processes, their start tokens and
 * the kill signal are real, so one test waits in both kinds of time.
 */
#include "daemon/orchestrator/handoff/source_lease_keeper.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "daemon/orchestrator/handoff/handoff_takeovers.h"
#include "daemon/orchestrator/handoff_outcome_store.h"
#include "tests/support/captured_log.h"
#include "tests/support/handoff_lease_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/manual_loop.h"
#include "tests/support/orphan_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::ManualClock;
using testing_support::ManualLoop;
using testing_support::ScriptedLeaseHub;

class SourceLeaseKeeperTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    outcomes_.emplace(root_.string(), clock_, Logger("test"));
    leases_.emplace(io_.get_executor(),
                    HandoffTakeoverParts{
                        .hub = hub_, .outcomes = *outcomes_, .hosted = hosts_, .server = server_, .clock = clock_},
                    stop_.Token(), Logger("test"));
  }

  // A keeper starts renewing by itself, with the first renewal one interval after it is made. The
  // default settings give 20 s.
  std::unique_ptr<SourceLeaseKeeper> Keeper() {
    return std::make_unique<SourceLeaseKeeper>(io_.get_executor(), *leases_, ownership_, clock_,
                                               SourceLeaseSettings{}, stop_.Token(), "resv-1", "sess-1",
                                               Logger("test"));
  }
  // Lets the manual clock run on for `span`.
  void RunFor(std::chrono::nanoseconds span) { loop_.Drive(clock_.Wait(span), std::chrono::seconds(1)); }

  asio::io_context io_;
  ManualClock clock_;
  // The hub, the hosts and the server are doubles: only the clock and the
  // pool ever answer.
  ManualLoop loop_{io_, clock_, ManualLoop::Outside::kNothing};
  ScriptedLeaseHub hub_{clock_};
  testing_support::NoHostedSessions hosts_;
  testing_support::NoTakeoverServer server_;
  StartTokenOwnership ownership_;
  CancelSource stop_;
  std::optional<HandoffOutcomeStore> outcomes_;
  std::optional<HandoffTakeovers> leases_;
};

// A renewal may take half the interval, and the exit poll is the interval capped at 1 s: 20 s
// gives 10 s and 1 s, while 500 ms polls every 500 ms.
TEST(SourceLeaseSettingsTest, TimeoutAndExitPollFollowTheInterval) {
  EXPECT_EQ(SourceLeaseSettings{}.RenewTimeout(), 10s);
  EXPECT_EQ(SourceLeaseSettings{}.ExitPoll(), 1s);
  EXPECT_EQ(SourceLeaseSettings{.renew_interval = 4s}.RenewTimeout(), 2s);
  EXPECT_EQ(SourceLeaseSettings{.renew_interval = 500ms}.ExitPoll(), 500ms);
}

TEST(StartTokenOwnershipTest, AProcessIsOursUntilItsPidIsGoneOrTakenByAnother) {
  const StartTokenOwnership ownership;
  const pid_t self = ::getpid();
  const std::string token = ProcessStartToken::ForPid(self).value_or("");
  EXPECT_TRUE(ownership.StillOurs(self, token));
  EXPECT_TRUE(ownership.StillOurs(self, "")) << "an unknown answer counts as ours";
  // The pid is alive but the token differs, which is how a pid reused by another process looks.
  EXPECT_FALSE(ownership.StillOurs(self, "linux:another-boot:1"));
  EXPECT_FALSE(ownership.StillOurs(999'999'999, token));
}

TEST_F(SourceLeaseKeeperTest, RenewsEveryIntervalAndEndsTheLeaseOnDisposal) {
  auto keeper = Keeper();
  const Clock::SteadyTime start = clock_.SteadyNow();
  // 65 s covers the renewals at 20, 40 and 60 s and stops well before the fourth.
  RunFor(65s);
  ASSERT_EQ(hub_.renewals.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(hub_.renewals[i] - start, 20s * (i + 1));
  EXPECT_TRUE(loop_.Drive(keeper->ConfirmAsync()));
  // Confirming asks the hub at once instead of relying on the last renewal, hence one more call.
  EXPECT_EQ(hub_.renewals.size(), 4u);
  loop_.Drive(keeper->DisposeAsync());
  EXPECT_EQ(hub_.ended, std::vector<std::string>{"resv-1"});
  // Three full intervals, so a renewal loop that survived the disposal would show up in the count.
  RunFor(60s);
  EXPECT_EQ(hub_.renewals.size(), 4u) << "no renewal follows the end";
}

TEST_F(SourceLeaseKeeperTest, AKeeperWhoseFirstRenewalFailsIsLostAndConfirmsWithoutTheHub) {
  testing_support::CapturedLog log;
  hub_.renew_answer = false;
  auto keeper = Keeper();
  // Just past the first renewal at 20 s, the one that is turned down.
  RunFor(25s);
  EXPECT_TRUE(keeper->Lost());
  EXPECT_TRUE(log.Contains("In-place resume: the lease on session sess-1 was lost"));
  const size_t asked = hub_.renewals.size();
  EXPECT_FALSE(loop_.Drive(keeper->ConfirmAsync()));
  // Once lost, a lease stays lost: the answer is no without another call to the hub.
  EXPECT_EQ(hub_.renewals.size(), asked);
  loop_.Drive(keeper->DisposeAsync());
}

TEST_F(SourceLeaseKeeperTest, AFailedConfirmationMarksTheLeaseLost) {
  auto keeper = Keeper();
  hub_.renew_answer = false;
  // No time has passed since the keeper was made, so it is the confirmation's own renewal that
  // fails and marks the lease.
  EXPECT_FALSE(loop_.Drive(keeper->ConfirmAsync()));
  EXPECT_TRUE(keeper->Lost());
  loop_.Drive(keeper->DisposeAsync());
}

TEST_F(SourceLeaseKeeperTest, AHandedOverLeaseEndsAboutASecondAfterItsProcessExits) {
  testing_support::OrphanProcess process(root_ / "p.pid", {});
  auto keeper = Keeper();
  keeper->KeepUntilExit(ProcessEvidence{.pid = process.pid(), .start_token = process.token()});
  // Pid 1 does not carry the token "x". Had this call replaced the first, the next poll would take
  // the process for gone and end the lease during the 45 s below.
  keeper->KeepUntilExit(ProcessEvidence{.pid = 1, .start_token = "x"});  // only the first counts
  loop_.Drive(keeper->DisposeAsync());
  RunFor(45s);
  EXPECT_TRUE(hub_.ended.empty()) << "disposal leaves a handed-over lease running";
  EXPECT_EQ(hub_.renewals.size(), 2u) << "the renewals go on while the process runs";

  ASSERT_TRUE(ProcessTree::SignalIfSame(process.pid(), process.token(), SIGKILL));
  // The kill takes effect in real time while the manual clock stands still, so the exit is awaited
  // in real time before the clock is read.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !ownership_.StillOurs(process.pid(), process.token()); }, 30s));
  const Clock::SteadyTime exited = clock_.SteadyNow();
  auto ended = [](ScriptedLeaseHub& hub, ManualClock& clock) -> asio::awaitable<void> {
    while (hub.ended.empty()) co_await clock.Wait(250ms);
  };
  loop_.Drive(ended(hub_, clock_));
  EXPECT_EQ(hub_.ended, std::vector<std::string>{"resv-1"});
  // One poll of 1 s plus the 250 ms step of the waiting loop above.
  EXPECT_LE(clock_.SteadyNow() - exited, 1250ms);
}

TEST_F(SourceLeaseKeeperTest, ADaemonStopLeavesAHandedOverLeaseToRunOut) {
  testing_support::OrphanProcess process(root_ / "p.pid", {});
  auto keeper = Keeper();
  keeper->KeepUntilExit(ProcessEvidence{.pid = process.pid(), .start_token = process.token()});
  // Shorter than the first interval, so no renewal has been sent when the daemon stops.
  RunFor(5s);
  stop_.Cancel();
  RunFor(60s);
  // After the stop the keeper neither renews nor ends the lease, even though the process is still
  // running.
  EXPECT_TRUE(hub_.renewals.empty());
  EXPECT_TRUE(hub_.ended.empty());
}

}  // namespace
}  // namespace drav
