/*
 * Checks, on real forked children, that a bounded wait reaps a child that has ended and leaves a
 * running one alone.
 */
#include "core/process/child_exit_watch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

namespace drav {
namespace {

pid_t ForkSleeper() {
  const pid_t pid = fork();
  if (pid == 0) {
    pause();
    // _exit keeps the forked copy from running the test program's own exit handlers.
    _exit(0);
  }
  return pid;
}

bool IsStillOurChild(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves a zombie in place, so asking doesn't reap it. A running child also gives 0; a
  // reaped one fails with ECHILD.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(ReapChildWithinTest, ReapsAKilledChildAndLeavesALiveOneAfterTheLimit) {
  const pid_t killed = ForkSleeper();
  ASSERT_GT(killed, 0);
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  EXPECT_TRUE(ReapChildWithin(killed, std::chrono::seconds(30)));
  EXPECT_FALSE(IsStillOurChild(killed));  // reaped: no zombie left behind

  const pid_t alive = ForkSleeper();
  ASSERT_GT(alive, 0);
  EXPECT_FALSE(ReapChildWithin(alive, std::chrono::milliseconds(20)));
  EXPECT_TRUE(IsStillOurChild(alive));
  kill(alive, SIGKILL);
  EXPECT_TRUE(ReapChildWithin(alive, std::chrono::seconds(30)));
}

TEST(ReapChildWithinTest, APidThatIsNotOurChildCountsAsGone) {
  EXPECT_TRUE(ReapChildWithin(getppid(), std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace drav
