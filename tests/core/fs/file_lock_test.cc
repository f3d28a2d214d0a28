#include "core/fs/file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/core/async/await_in_test.h"
#include "tests/support/manual_clock.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::AwaitInTest;
using testing_support::FakeTime;
using testing_support::TempDir;

// A real second process that takes the lock, says so on a pipe and holds it
// until it is killed.
class LockHoldingChild {
 public:
  explicit LockHoldingChild(const std::string& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      auto taken = FileLock::TryAcquire(path);
      const char status = taken && *taken ? 'y' : 'n';
      (void)!::write(ready[1], &status, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char status = 0;
    EXPECT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    holds_ = status == 'y';
  }
  ~LockHoldingChild() { Kill(); }
  bool holds() const { return holds_; }
  // Returns once the child is gone, and with it its descriptor.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

TEST(FileLockTest, AnotherProcessHoldsTheLockUntilItDies) {
  TempDir dir;
  const std::string path = dir.path() + "/state.lock";
  LockHoldingChild child(path);
  ASSERT_TRUE(child.holds());

  auto refused = FileLock::TryAcquire(path);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_FALSE(*refused);

  // A bounded wait polls on the clock and gives up at its deadline.
  boost::asio::io_context io;
  FakeTime clock;
  auto waited = AwaitInTest(io, FileLock::AcquireAsync(path, 100ms, clock, {}, 25ms));
  ASSERT_TRUE(waited && *waited);
  EXPECT_FALSE(**waited);
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::milliseconds>{25ms, 25ms, 25ms, 25ms}));

  child.Kill();
  auto taken = FileLock::TryAcquire(path);
  ASSERT_TRUE(taken && *taken);
  // Inside one process a second holder is refused as well.
  auto second = FileLock::TryAcquire(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

TEST(FileLockTest, TheLockFileIsOwnerOnlyAndNeverOpenedThroughALink) {
  TempDir dir;
  const mode_t old_mask = ::umask(0);
  auto taken = FileLock::TryAcquire(dir.path() + "/a.lock");
  ::umask(old_mask);
  ASSERT_TRUE(taken && *taken);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/a.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::fcntl((*taken)->get(), F_GETFD) & FD_CLOEXEC, 0);

  ASSERT_EQ(::symlink((dir.path() + "/elsewhere").c_str(), (dir.path() + "/b.lock").c_str()), 0);
  auto linked = FileLock::TryAcquire(dir.path() + "/b.lock");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().system, std::errc::too_many_symbolic_link_levels);
  struct stat target {};
  EXPECT_NE(::lstat((dir.path() + "/elsewhere").c_str(), &target), 0);
}

// A holder removes the lock file while a second locker has already opened
// it: that locker's lock, taken once the holder let go, is on a file nobody
// else can find, so it is not answered, and its next attempt locks the file
// the path names now, against everyone else.
TEST(FileLockTest, ALockerThatOpenedALockFileItsHolderRemovedLocksTheNewOne) {
  TempDir dir;
  const std::string path = dir.path() + "/entry.lock";
  auto holder = FileLock::TryAcquire(path);
  ASSERT_TRUE(holder && *holder);
  auto opened = FileLock::OpenLockFile(path);
  ASSERT_TRUE(opened);
  auto step = FileLock::TryLockOpened(path, *opened);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, FileLock::LockStep::kHeld);

  ASSERT_TRUE(FileLock::RemoveLocked(path, **holder));
  struct stat gone {};
  EXPECT_NE(::lstat(path.c_str(), &gone), 0);
  holder->reset();
  step = FileLock::TryLockOpened(path, *opened);
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, FileLock::LockStep::kGone);

  // A third locker makes the file again and holds it; the second, trying
  // again, is refused, in this process and in another.
  auto third = FileLock::TryAcquire(path);
  ASSERT_TRUE(third && *third);
  auto again = FileLock::TryAcquire(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  {
    LockHoldingChild child(path);
    EXPECT_FALSE(child.holds());
  }
  // A descriptor of the removed file removes nothing that the path names now.
  ASSERT_TRUE(FileLock::RemoveLocked(path, *opened));
  struct stat named {};
  EXPECT_EQ(::lstat(path.c_str(), &named), 0);
}

TEST(FileLockTest, ACancelledWaitSaysSo) {
  TempDir dir;
  const std::string path = dir.path() + "/state.lock";
  LockHoldingChild child(path);
  ASSERT_TRUE(child.holds());
  boost::asio::io_context io;
  FakeTime clock;
  CancelSource cancel;
  cancel.Cancel();
  auto waited = AwaitInTest(io, FileLock::AcquireAsync(path, 1s, clock, cancel.Token()));
  ASSERT_TRUE(waited);
  ASSERT_FALSE(*waited);
  EXPECT_TRUE(waited->error().IsCancelled());
}

}  // namespace
}  // namespace drav
