/*
 * Exercises DaemonLock against real files in a scratch directory: what an acquisition learns from
 * the files it finds, what it writes, and what a release removes. The synchronous tests plant or
 * read files around TryAcquire and Dispose. The awaiting tests run TryAcquireAsync on a polled
 * io_context and move a manual clock one retry interval at a time. Throughout, a result without a
 * value is an error, while a value holding a null pointer means that the lock is held elsewhere.
 */
#include "daemon/lifecycle/daemon_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>

#include "tests/support/scratch_dir_test.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

class DaemonLockTest : public testing_support::ScratchDirTest {
 protected:
  DaemonStore Store() const { return DaemonStore((root_ / "daemons").string()); }
  std::string File(std::string_view kind) const { return Store().File("box", kind); }
  // Makes the directory itself, since a test may plant files before any acquisition has created
  // it. Existing content is replaced, not appended to.
  void Write(std::string_view kind, std::string_view content) const {
    std::filesystem::create_directories(root_ / "daemons");
    std::ofstream(File(kind)) << content;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Folds both outcomes without a lock, an error and a lock held elsewhere, into null; only the
  // error fails the test here. Callers therefore check for null before they use the lock.
  std::unique_ptr<DaemonLock> Acquire() const {
    auto lock = DaemonLock::TryAcquire(Store(), "box", "1.2.3");
    EXPECT_TRUE(lock.has_value());
    return lock ? std::move(*lock) : nullptr;
  }

};

TEST_F(DaemonLockTest, ReadsWhatThePreviousHolderLeft) {
  // In the two content fields, nullopt means that the file is not written at all, which differs
  // from a file with blank content.
  struct Case {
    const char* label;
    std::optional<std::string> lock_content;
    std::optional<std::string> pid_content;
    std::optional<std::string> prior_id;
    bool unclean;
    std::optional<int32_t> prior_pid;
    bool indeterminate;
  };
  // The pid file's presence alone marks the exit as unclean; its text only supplies the pid. In
  // "killed", the first lock line "  old-id  " is trimmed to "old-id", "more" is ignored, and 4242
  // comes from the first pid line. "not-a-pid" still gives an unclean exit, but no pid. A lock
  // file with nothing but blanks is indeterminate, whereas a missing one is simply a first start.
  const Case cases[] = {
      {"first start", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, false},
      {"clean restart", "abc\n", std::nullopt, "abc", false, std::nullopt, false},
      {"killed", "  old-id  \nmore\n", "4242\nlinux:x:1", "old-id", true, 4242, false},
      {"blank lock", "\n  \n\n", std::nullopt, std::nullopt, false, std::nullopt, true},
      {"pid not a number", "id\n", "not-a-pid\n", "id", true, std::nullopt, false},
      {"pid with sign and blanks", "id", "  +17 \n", "id", true, 17, false},
  };
  for (const auto& c : cases) {
    // Takes the daemons directory away too, so in the first case the acquisition has to create it.
    // The previous case's lock was already destroyed at the end of its loop pass.
    std::filesystem::remove_all(root_);
    if (c.lock_content) Write("lock", *c.lock_content);
    if (c.pid_content) Write("pid", *c.pid_content);
    auto lock = Acquire();
    ASSERT_NE(lock, nullptr) << c.label;
    EXPECT_EQ(lock->PriorInstanceId(), c.prior_id) << c.label;
    EXPECT_EQ(lock->PriorExitWasUnclean(), c.unclean) << c.label;
    EXPECT_EQ(lock->PriorHolderPid(), c.prior_pid) << c.label;
    EXPECT_EQ(lock->PriorLockIndeterminate(), c.indeterminate) << c.label;
    EXPECT_EQ(lock->InstanceId().size(), 32u);
    // The whole content is compared, so leftovers such as the "more" line of the "killed" case
    // must be gone.
    EXPECT_EQ(Read(File("lock")), lock->InstanceId() + "\n");
  }
}

// A FIFO left where the pid file goes once blocked the start for good, with
// the lock held: it reads as an unclean exit with no pid, and is replaced.
TEST_F(DaemonLockTest, AFifoAsThePidFileNeitherBlocksNorSurvives) {
  std::filesystem::create_directories(root_ / "daemons");
  ASSERT_EQ(::mkfifo(File("pid").c_str(), 0600), 0);
  auto lock = Acquire();
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(lock->PriorExitWasUnclean());
  EXPECT_EQ(lock->PriorHolderPid(), std::nullopt);
  // A match means that the path now leads to a file recording this process, so the FIFO was
  // replaced rather than written to.
  EXPECT_TRUE(DaemonLock::PidFileMatchesCurrentProcess(File("pid")));
}

TEST_F(DaemonLockTest, HoldsOutOthersUntilReleasedAndRecordsTheRun) {
  auto lock = Acquire();
  ASSERT_NE(lock, nullptr);
  // This attempt comes from the same process, so the lock must conflict between two separate
  // acquisitions there. Classic fcntl record locks belong to the process and would let it through.
  auto second = DaemonLock::TryAcquire(Store(), "box", std::nullopt);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, nullptr);

  const std::string pid_text = Read(File("pid"));
  // Only the first line is the pid; more may follow it. If there is no newline, find() gives npos
  // and substr() takes the whole text.
  EXPECT_EQ(pid_text.substr(0, pid_text.find('\n')), std::to_string(::getpid()));
  EXPECT_TRUE(DaemonLock::PidFileMatchesCurrentProcess(File("pid")));
  EXPECT_EQ(Read(File("version")), "1.2.3");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "daemons").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string id = lock->InstanceId();
  lock->Dispose();
  lock->Dispose();  // a second release does nothing
  EXPECT_FALSE(std::filesystem::exists(File("pid")));
  EXPECT_FALSE(std::filesystem::exists(File("version")));
  auto next = Acquire();
  ASSERT_NE(next, nullptr);
  // The lock file outlives the release and hands the old id on. The exit counts as clean because
  // Dispose removed the pid file.
  EXPECT_EQ(next->PriorInstanceId(), id);
  EXPECT_FALSE(next->PriorExitWasUnclean());
}

TEST_F(DaemonLockTest, ReleaseLeavesASuccessorsFilesAlone) {
  auto lock = Acquire();
  ASSERT_NE(lock, nullptr);
  // Stands for a successor that has already recorded itself. Because the pid is no longer this
  // process's, Dispose must leave the other files alone as well, even the version file that this
  // run wrote.
  Write("pid", "999999\n");
  Write("recording", "recording");
  lock->Dispose();
  EXPECT_EQ(Read(File("pid")), "999999\n");
  EXPECT_TRUE(std::filesystem::exists(File("version")));
  EXPECT_TRUE(std::filesystem::exists(File("recording")));
}

TEST_F(DaemonLockTest, TheLockIsNotInheritedByChildren) {
  auto lock = Acquire();
  ASSERT_NE(lock, nullptr);
  // Every descriptor the lock holds is close-on-exec.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, an entry that cannot be read is skipped instead of throwing; descriptors
    // may come and go while the directory is listed.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target != File("lock")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
}

// Starts an awaiting acquisition on a manual clock; the test moves time.
struct AwaitedLock {
  bool finished = false;
  // Begins as a value holding null, which is also what a wait that timed out delivers. Look at
  // finished first, or the two cannot be told apart.
  Result<std::unique_ptr<DaemonLock>> taken = std::unique_ptr<DaemonLock>();
};

// Runs the coroutine up to its first sleep, so the first attempt has been made by the time this
// returns. The completion handler shares ownership of the record, but io and clock are the
// caller's and must outlive the wait.
std::shared_ptr<AwaitedLock> StartAwaiting(boost::asio::io_context& io, const DaemonStore& store,
                                           std::chrono::milliseconds timeout, const Clock& clock) {
  auto awaited = std::make_shared<AwaitedLock>();
  boost::asio::co_spawn(io, DaemonLock::TryAcquireAsync(store, "box", timeout, clock, std::nullopt),
                        [awaited](std::exception_ptr, Result<std::unique_ptr<DaemonLock>> taken) {
                          awaited->taken = std::move(taken);
                          awaited->finished = true;
                        });
  io.restart();
  io.poll();
  return awaited;
}

// Lets one retry happen. An io_context that runs out of work stops, and poll() then does nothing
// until restart() is called, hence the restart before each poll.
void Tick(boost::asio::io_context& io, testing_support::ManualClock& clock) {
  clock.Advance(DaemonLock::kRetryInterval);
  io.restart();
  io.poll();
}

TEST_F(DaemonLockTest, AwaitingRetriesUntilTheHolderLetsGo) {
  testing_support::ManualClock clock;
  boost::asio::io_context io;
  auto holder = Acquire();
  ASSERT_NE(holder, nullptr);
  auto awaited = StartAwaiting(io, Store(), std::chrono::seconds(5), clock);
  Tick(io, clock);
  Tick(io, clock);
  EXPECT_FALSE(awaited->finished);
  holder->Dispose();
  // The release alone wakes nobody: the waiter notices it at its next retry, one interval later.
  Tick(io, clock);
  ASSERT_TRUE(awaited->finished);
  ASSERT_TRUE(awaited->taken.has_value());
  EXPECT_NE(*awaited->taken, nullptr);
}

TEST_F(DaemonLockTest, AwaitingGivesUpAtTheDeadline) {
  testing_support::ManualClock clock;
  boost::asio::io_context io;
  auto holder = Acquire();
  ASSERT_NE(holder, nullptr);
  // The timeout lies between two retries on purpose. Three ticks of 100 ms reach 300 ms, still
  // inside it; the fourth reaches 400 ms, past it, so the outcome does not hang on an exact tie.
  auto awaited = StartAwaiting(io, Store(), std::chrono::milliseconds(350), clock);
  for (int i = 0; i < 3; ++i) Tick(io, clock);
  EXPECT_FALSE(awaited->finished) << "300 ms of 350";
  Tick(io, clock);
  ASSERT_TRUE(awaited->finished);
  ASSERT_TRUE(awaited->taken.has_value());
  // Running out of time is not an error: the result has a value, and that value is null.
  EXPECT_EQ(*awaited->taken, nullptr);
}

}  // namespace
}  // namespace drav
