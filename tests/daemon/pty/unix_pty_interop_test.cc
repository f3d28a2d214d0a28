/*
 * Exercises the low-level parts under a terminal process one by one: peeking at an exit, the
 * guarded master descriptor, the spawn plan, the start identity, and the watch that limits reading
 * after the exit. The watch runs on a manual clock with a counting probe, so its limits are
 * checked to the millisecond without waiting.
 */
#include "daemon/pty/unix_pty_interop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "daemon/pty/unix_pty_reader.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

TEST(UnixPtyInteropTest, PeekingAPidThatIsNotOurChildFailsWithEchild) {
  bool exited = true;
  int32_t code = -1;
  EXPECT_NE(PeekExit(1, &exited, &code), 0);
  EXPECT_EQ(errno, ECHILD);
}

TEST(UnixPtyInteropTest, AMasterDisposedDuringUseClosesWhenTheUseEnds) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[1]);
  // The handle owns the read end from here on, so the test does not close it.
  PtyMasterHandle handle(fds[0]);
  bool still_open_inside = false;
  // Closing at once would let the number be reused while the callback still works with it, so
  // disposal has to wait for the callback to return.
  EXPECT_TRUE(handle.TryUse([&](int fd) {
    handle.Dispose();
    still_open_inside = fcntl(fd, F_GETFD) != -1;
  }));
  EXPECT_TRUE(still_open_inside);
  EXPECT_TRUE(handle.Closed());
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  EXPECT_FALSE(handle.TryUse([](int) { ADD_FAILURE() << "ran on a closed handle"; }));
}

TEST(UnixPtyInteropTest, APlanIsFreedThroughItsVariable) {
  const char* argv[] = {"true", nullptr};
  const char* envp[] = {nullptr};
  PtySpawnPlan* plan = nullptr;
  ASSERT_EQ(PtyPreflight("/bin/true", argv, envp, PtyProbeExecveat(), &plan), 0);
  ASSERT_NE(plan, nullptr);
  PtyPlanFree(&plan);
  EXPECT_EQ(plan, nullptr);
  // The first call set the variable to null, and freeing through a null variable must do nothing.
  PtyPlanFree(&plan);
  EXPECT_NE(PtyPreflight("relative/true", argv, envp, 1, &plan), 0);
  EXPECT_EQ(plan, nullptr);
}

TEST(UnixPtyInteropTest, StartIdentityStopsAtTheFirstNul) {
  PtySpawnResult result;
  EXPECT_EQ(result.StartIdentityString(), "");
  const std::string token = "linux:boot:123";
  std::copy(token.begin(), token.end(), result.start_identity_bytes.begin());
  EXPECT_EQ(result.StartIdentityString(), token);
  // With no NUL in the array, the string has to end at the array's 128 bytes.
  result.start_identity_bytes.fill('x');
  EXPECT_EQ(result.StartIdentityString(), std::string(128, 'x'));
}

// Answers `exited` and counts the probes.
class CountedExitProbe final : public IPtyExitProbe {
 public:
  CountedExitProbe(const bool& exited, int& probes) : exited_(exited), probes_(probes) {}
  bool ProbeExited() override {
    ++probes_;
    return exited_;
  }
  boost::asio::awaitable<void> SettleExitAsync() override { co_return; }

 private:
  // Held by reference, so when the test flips its own variable the next probe answers differently.
  const bool& exited_;
  int& probes_;
};

// Drain time counts polling and reading after the exit was seen; waiting
// for the consumer to make room never does.
TEST(PtyExitWatchTest, OnlyReadingAfterTheExitCountsTowardsTheDrainLimit) {
  testing_support::ManualClock clock;
  bool exited = false;
  int probes = 0;
  CountedExitProbe probe(exited, probes);
  PtyExitWatch watch(probe, clock);

  // The first 100ms are too short for a probe and 200ms are enough.
  clock.Advance(100ms);
  watch.CheckIfDue();
  EXPECT_EQ(probes, 0) << "the last probe is younger than the minimum age";
  clock.Advance(100ms);
  watch.CheckIfDue();
  EXPECT_EQ(probes, 1);

  exited = true;
  clock.Advance(5s);  // reading before the exit is not drain time
  watch.Check();
  EXPECT_TRUE(watch.Exited());
  EXPECT_EQ(watch.Drained(), 0ms);
  clock.Advance(600ms);
  // Handing over ends the running span, which freezes the drain time at 600ms until BeginSpan
  // opens another.
  EXPECT_TRUE(watch.Handing());
  EXPECT_EQ(watch.Drained(), 600ms);

  clock.Advance(30s);  // a stalled consumer leaves no room
  EXPECT_EQ(watch.Drained(), 600ms);
  watch.BeginSpan();
  // 600ms plus 399ms is 999ms, still under the limit; one more makes 1000ms, which already counts
  // as over.
  clock.Advance(399ms);
  EXPECT_FALSE(watch.DrainOver());
  clock.Advance(1ms);
  EXPECT_TRUE(watch.DrainOver());
  watch.Check();
  EXPECT_EQ(probes, 2) << "no probe once the exit was seen";
}

}  // namespace
}  // namespace drav
