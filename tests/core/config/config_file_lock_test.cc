#include "core/config/config_file_lock.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/config_root.h"
#include "tests/core/config/config_test_dir.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class ConfigFileLockTest : public testing_support::ConfigTestDir {
 protected:
  void SetUp() override {
    ConfigTestDir::SetUp();
    lock_dir_ = dir_ + "/locks";
    file_ = dir_ + "/config.json";
  }

  std::string lock_dir_;
  std::string file_;
};

// A second process that takes the lock, reports it on a pipe and then holds
// it until told to let go (or until it is killed).
class LockHolder {
 public:
  LockHolder(const std::string& file, const std::string& lock_dir) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto lease = ConfigFileLock::Acquire(file, lock_dir, std::chrono::milliseconds(0));
      const char status = lease ? 'y' : 'n';
      (void)!::write(ready[1], &status, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);  // returns when the parent writes or dies
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char status = 0;
    EXPECT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    acquired_ = status == 'y';
  }
  ~LockHolder() {
    if (release_fd_ >= 0) ::close(release_fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  bool acquired() const { return acquired_; }
  void Release() {
    ASSERT_EQ(::write(release_fd_, "x", 1), 1);
  }
  void Kill() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool acquired_ = false;
};

TEST_F(ConfigFileLockTest, LockNameIsHexDigestOfFullPath) {
  const std::string name = ConfigFileLock::LockName("/a/b/../config.json");
  EXPECT_EQ(name.rfind("drav-cfg-", 0), 0u);
  EXPECT_EQ(name.size(), 9u + 64u);
  EXPECT_EQ(name, ConfigFileLock::LockName("/a/./config.json"));
  EXPECT_NE(name, ConfigFileLock::LockName("/a/Config.json"));
  // The SHA-256 of "/a/config.json".
  EXPECT_EQ(name, "drav-cfg-1bbb446125cf25867c7fd55d7c4e15fd8b6041a4d28e1689d1f18eb478e91949");
  const std::string relative = fs::relative(fs::path(file_), fs::current_path()).string();
  EXPECT_EQ(ConfigFileLock::LockName(relative), ConfigFileLock::LockName(file_));
}

TEST_F(ConfigFileLockTest, SecondAcquisitionInProcessTimesOutWithMessage) {
  auto first = ConfigFileLock::Acquire(file_, lock_dir_);
  ASSERT_TRUE(first);
  const std::string relative = fs::relative(fs::path(file_), fs::current_path()).string();
  auto second = ConfigFileLock::Acquire(relative, lock_dir_, std::chrono::milliseconds(0));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ErrorReason::kTimeout);
  EXPECT_EQ(second.error().message, "Timed out waiting for another drav update of " + relative + ".");
  first->Release();
  EXPECT_TRUE(ConfigFileLock::Acquire(relative, lock_dir_, std::chrono::milliseconds(0)));
}

TEST_F(ConfigFileLockTest, OtherProcessHoldsThenReleases) {
  LockHolder holder(file_, lock_dir_);
  ASSERT_TRUE(holder.acquired());
  auto blocked = ConfigFileLock::Acquire(file_, lock_dir_, std::chrono::milliseconds(50));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "Timed out waiting for another drav update of " + file_ + ".");

  holder.Release();
  auto lease = ConfigFileLock::Acquire(file_, lock_dir_);  // default 10 s wait covers the hand-over
  EXPECT_TRUE(lease);
}

TEST_F(ConfigFileLockTest, HolderKilledWithSigkillCountsAsReleased) {
  LockHolder holder(file_, lock_dir_);
  ASSERT_TRUE(holder.acquired());
  ASSERT_FALSE(ConfigFileLock::Acquire(file_, lock_dir_, std::chrono::milliseconds(0)));
  holder.Kill();
  EXPECT_TRUE(ConfigFileLock::Acquire(file_, lock_dir_));
}

TEST_F(ConfigFileLockTest, ChildProcessDoesNotInheritHeldLock) {
  auto lease = ConfigFileLock::Acquire(file_, lock_dir_);
  ASSERT_TRUE(lease);
  // glibc's posix_spawn returns once the child has executed the program.
  pid_t child = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  lease->Release();
  EXPECT_TRUE(ConfigFileLock::Acquire(file_, lock_dir_, std::chrono::milliseconds(0)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(ConfigFileLockTest, ConcurrentReleaseReleasesOnce) {
  auto lease = ConfigFileLock::Acquire(file_, lock_dir_);
  ASSERT_TRUE(lease);
  std::thread a([&] { lease->Release(); });
  std::thread b([&] { lease->Release(); });
  a.join();
  b.join();
  lease->Release();
  EXPECT_FALSE(lease->held());
  EXPECT_TRUE(ConfigFileLock::Acquire(file_, lock_dir_, std::chrono::milliseconds(0)));
}

TEST_F(ConfigFileLockTest, LockDirectoryIsOwnerOnly) {
  ASSERT_EQ(::mkdir(lock_dir_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(lock_dir_.c_str(), 0777), 0);
  ASSERT_TRUE(ConfigFileLock::Acquire(file_, lock_dir_));
  struct stat st {};
  ASSERT_EQ(::stat(lock_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((lock_dir_ + "/" + ConfigFileLock::LockName(file_)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigFileLockTest, SymlinkedLockDirectoryIsRefused) {
  fs::create_directory(dir_ + "/elsewhere");
  fs::create_directory_symlink(dir_ + "/elsewhere", lock_dir_);
  auto lease = ConfigFileLock::Acquire(file_, lock_dir_);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().code, ErrorReason::kIo);
}

TEST_F(ConfigFileLockTest, ConfigRootLocksShareTheRootsLockDirectory) {
  ConfigRoot root(dir_);
  auto lease = root.AcquireLock("config.json");
  ASSERT_TRUE(lease);
  auto again = ConfigFileLock::Acquire(root.Path("config.json"), root.LockDirectory(), std::chrono::milliseconds(0));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Timed out waiting for another drav update of " + dir_ + "/config.json.");
}

}  // namespace
}  // namespace drav
