// Signals that reach the daemon binary at awkward moments: a standard error
// nobody reads any more, and a stop request while start-up holds the lock.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "core/process/process_identity.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "tests/support/daemon_process.h"
#include "tests/support/reused_pid.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::IsolatedDaemonEnvironment;
using testing_support::WaitUntil;

class DaemonSignalsTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(root_ / "home");
  }

  std::string Daemons() const { return (root_ / "daemons").string(); }
  std::string File(std::string_view kind) const { return Daemons() + "/sig." + std::string(kind); }

  DaemonProcessOptions Options() const {
    return {.args = {"--name", "sig"}, .env = IsolatedDaemonEnvironment(root_), .new_session = true};
  }
};

TEST_F(DaemonSignalsTest, LogLinesToAStandardErrorNobodyReadsDoNotEndTheDaemon) {
  auto options = Options();
  options.stderr_reader_gone = true;
  DaemonProcess daemon(options);
  // Start-up writes its phases to standard error before the socket is
  // bound: the socket appearing shows the daemon outlived those writes.
  ASSERT_TRUE(WaitUntil([&] {
    return std::filesystem::exists(File("sock")) || daemon.WaitForExit(std::chrono::milliseconds(0)).has_value();
  }));
  ASSERT_TRUE(std::filesystem::exists(File("sock"))) << "the daemon ended before binding its socket";
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(std::filesystem::exists(File("pid")));
  EXPECT_FALSE(std::filesystem::exists(File("sock")));
}

// The log file is a FIFO with no reader, so opening it blocks start-up just
// after the lock was taken, and SIGTERM arrives in that window.
TEST_F(DaemonSignalsTest, StopSignalRightAfterTheLockStopsCleanly) {
  const std::string log_path = (root_ / "log.fifo").string();
  ASSERT_EQ(::mkfifo(log_path.c_str(), 0600), 0);
  auto options = Options();
  options.args.push_back("--log-file");
  options.args.push_back(log_path);
  DaemonProcess daemon(options);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(File("version")); })) << daemon.Text();
  daemon.Signal(SIGTERM);
  // Opening the FIFO for reading lets a start-up still blocked in its open
  // go on; what it logs there is drained so that it never blocks again.
  const int reader = ::open(log_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::optional<int> code;
  EXPECT_TRUE(WaitUntil([&] {
    char buffer[4096];
    while (::read(reader, buffer, sizeof(buffer)) > 0) {
    }
    code = daemon.WaitForExit(std::chrono::milliseconds(0));
    return code.has_value();
  }));
  ::close(reader);
  EXPECT_EQ(code, 0) << daemon.Text();
  EXPECT_NE(daemon.Text().find("Received POSIX signal SIGTERM"), std::string::npos) << daemon.Text();
  EXPECT_FALSE(std::filesystem::exists(File("pid")));
  EXPECT_FALSE(std::filesystem::exists(File("version")));
  EXPECT_TRUE(std::filesystem::exists(File("lock")));
}

// A stop signal that comes before start-up installed its handler (here while
// it still reads the login shell's PATH, through a shell that waits to be
// released) is held until the handler is in, then ends the daemon cleanly:
// it neither kills the process by its default action nor, for a daemon that
// is the init of its pid namespace, goes lost.
TEST_F(DaemonSignalsTest, AStopSignalBeforeTheHandlerIsInIsHeldAndEndsTheDaemonCleanly) {
  const std::filesystem::path started = root_ / "shell.started";
  const std::filesystem::path release = root_ / "shell.release";
  const std::filesystem::path shell = root_ / "waiting-shell";
  {
    std::ofstream script(shell);
    script << "#!/bin/sh\n"
           << "touch '" << started.string() << "'\n"
           << "while [ ! -e '" << release.string() << "' ]; do sleep 0.02; done\n"
           << "exit 1\n";
  }
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  auto options = Options();
  options.env["SHELL"] = shell.string();
  DaemonProcess daemon(options);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(started); })) << daemon.Text();
  daemon.Signal(SIGTERM);
  std::ofstream(release).put('\n');
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  EXPECT_NE(daemon.Text().find("Received POSIX signal SIGTERM"), std::string::npos) << daemon.Text();
  EXPECT_FALSE(std::filesystem::exists(File("pid")));
  EXPECT_FALSE(std::filesystem::exists(File("version")));
}

// A stop signal at any point early in start-up ends the daemon cleanly: it
// is never lost between its arrival and the first wait of start-up, and the
// pid and version files go with it.
TEST_F(DaemonSignalsTest, StopSignalsAtEachEarlyStartUpPointEndTheDaemon) {
  for (const char* point : {"startup phase: host built", "startup phase: socket bound", "startup phase: vendors found",
                            "startup phase: services started", "startup phase: prior agents reaped"}) {
    SCOPED_TRACE(point);
    DaemonProcess daemon(Options());
    ASSERT_TRUE(daemon.WaitForLine(point, std::chrono::seconds(60))) << daemon.Text();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
    EXPECT_NE(daemon.Text().find("Received POSIX signal SIGTERM"), std::string::npos) << daemon.Text();
    EXPECT_FALSE(std::filesystem::exists(File("pid")));
    EXPECT_FALSE(std::filesystem::exists(File("version")));
  }
}

// The stop line names the signal's sender from the signal's own information:
// here the test process itself, by pid, uid and command name.
TEST_F(DaemonSignalsTest, TheStopLineNamesTheSignalsSender) {
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("startup phase: services started", std::chrono::seconds(60))) << daemon.Text();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  const std::optional<std::string> command = ProcessIdentity::CommandName(::getpid());
  ASSERT_TRUE(command.has_value());
  const std::string sender = "(from pid " + std::to_string(::getpid()) + ", uid " + std::to_string(::getuid()) +
                             ", command '" + *command + "')";
  // Both the death rattle and the log's warning carry it.
  size_t rattles = 0;
  size_t warnings = 0;
  for (const std::string& line : daemon.Lines()) {
    if (!line.ends_with("Received POSIX signal SIGTERM — requesting cooperative shutdown " + sender)) continue;
    ++(line.find("[death-rattle]") != std::string::npos ? rattles : warnings);
  }
  EXPECT_EQ(rattles, 1u) << daemon.Text();
  EXPECT_EQ(warnings, 1u) << daemon.Text();
}

// A queued signal carries the pid and uid its sender wrote into it: here one
// that claims to come from pid 1 as root. The stop line gives its code and
// names no sender.
TEST_F(DaemonSignalsTest, AQueuedStopSignalIsDescribedByItsCodeAndNotByTheSenderItClaims) {
  struct Case {
    int code;
    std::string described;
  };
  const Case cases[] = {
      {SI_QUEUE, "queued with code -1, SI_QUEUE, by a sender that cannot be verified"},
      {-42, "queued with code -42, by a sender that cannot be verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    DaemonProcess daemon(Options());
    ASSERT_TRUE(daemon.WaitForLine("startup phase: services started", std::chrono::seconds(60))) << daemon.Text();
    siginfo_t info{};
    info.si_signo = SIGTERM;
    info.si_code = c.code;
    info.si_pid = 1;
    info.si_uid = 0;
    ASSERT_EQ(::syscall(SYS_rt_sigqueueinfo, daemon.pid(), SIGTERM, &info), 0) << std::strerror(errno);
    ASSERT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
    size_t stop_lines = 0;
    for (const std::string& line : daemon.Lines()) {
      if (line.find("Received POSIX signal SIGTERM") == std::string::npos) continue;
      ++stop_lines;
      EXPECT_TRUE(line.ends_with("requesting cooperative shutdown (" + c.described + ")")) << line;
      EXPECT_EQ(line.find("from pid"), std::string::npos) << line;
    }
    // The death rattle's and the log's.
    EXPECT_EQ(stop_lines, 2u) << daemon.Text();
    EXPECT_NE(daemon.Lines().back().find("exiting with code 0: received SIGTERM"), std::string::npos) << daemon.Text();
  }
}

// Whether the daemon has read every SIGHUP sent to it so far: a standard
// signal that is still pending when the next one comes merges with it.
bool HangUpPending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGHUP - 1))) != 0;
  }
  return false;
}

// A process that sends SIGHUP in a loop to a daemon without a terminal gets
// a few lines, and the rest of its signals counted in one line: when its
// storm pauses, or else at the exit, ahead of the exit line. Each SIGHUP is
// sent once the daemon read the one before, so that none merge.
TEST_F(DaemonSignalsTest, AHangUpStormGetsItsFirstLinesAndACountOfTheRest) {
  constexpr int kStorm = 200;
  constexpr size_t kFirstLines = 3;
  struct Case {
    const char* pause_ms;
    // The count is written before the stop: the storm paused.
    bool counted_at_the_pause;
  };
  const Case cases[] = {{"60000", false}, {"50", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pause_ms);
    auto options = Options();
    options.env["DRAV_DEBUG_SIGNAL_STORM_PAUSE_MS"] = c.pause_ms;
    DaemonProcess daemon(options);
    ASSERT_TRUE(daemon.WaitForLine("startup phase: services started", std::chrono::seconds(60))) << daemon.Text();
    for (int i = 0; i < kStorm; ++i) {
      daemon.Signal(SIGHUP);
      ASSERT_TRUE(WaitUntil([&] { return !HangUpPending(daemon.pid()); })) << i;
    }
    const std::string sender = "(from pid " + std::to_string(::getpid()) + ", uid " + std::to_string(::getuid());
    const std::string counted = "Received POSIX signal SIGHUP ";
    if (c.counted_at_the_pause) {
      ASSERT_TRUE(daemon.WaitForLine(" more time(s) " + sender, std::chrono::seconds(60))) << daemon.Text();
    }
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();

    size_t lines = 0;
    size_t count_lines = 0;
    long accounted = 0;
    for (const std::string& line : daemon.Lines()) {
      if (line.find("Received POSIX signal SIGHUP — ignored") != std::string::npos) {
        EXPECT_NE(line.find(sender), std::string::npos) << line;
        ++lines;
        ++accounted;
        continue;
      }
      const size_t at = line.find(counted);
      if (at == std::string::npos) continue;
      std::istringstream rest(line.substr(at + counted.size()));
      long more = 0;
      std::string word;
      ASSERT_TRUE(rest >> more >> word) << line;
      EXPECT_EQ(word, "more") << line;
      EXPECT_NE(line.find(sender), std::string::npos) << line;
      ++count_lines;
      accounted += more;
    }
    EXPECT_EQ(accounted, kStorm) << daemon.Text();
    EXPECT_GE(count_lines, 1u) << daemon.Text();
    if (!c.counted_at_the_pause) {
      EXPECT_EQ(lines, kFirstLines) << daemon.Text();
      EXPECT_EQ(count_lines, 1u) << daemon.Text();
    }
    EXPECT_NE(daemon.Lines().back().find("exiting with code 0: received SIGTERM"), std::string::npos) << daemon.Text();
  }
}

// A test's clean-up that stops a daemon which already ended and was reaped
// (eval's StopDaemon after a test that stopped the daemon itself) reaches
// nobody, however the pid was handed out since: here it is planted on a new
// process, which must not get the SIGTERM.
TEST_F(DaemonSignalsTest, AStopSentAfterTheDaemonWasReapedLeavesTheProcessThatHasItsPidNowAlone) {
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("startup phase: services started", std::chrono::seconds(60))) << daemon.Text();
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  testing_support::ReusedPid stranger(daemon.pid());
  ASSERT_EQ(stranger.failure(), "");
  daemon.Signal(SIGTERM);
  EXPECT_TRUE(stranger.Alive());
  EXPECT_FALSE(stranger.Received(SIGTERM)) << "the clean-up signalled pid " << daemon.pid() << ", now another process";
}

// A test that fails while its child still runs (here a script that started
// a daemon in a session of its own, as scripts/run-daemon --demo does) ends
// that daemon with the child, and the child's end does not wait on the
// daemon, which holds the same standard error.
TEST_F(DaemonSignalsTest, AChildEndedEarlyTakesTheDaemonItStartedInASessionOfItsOwnAlong) {
  const std::filesystem::path pid_file = root_ / "daemon.pid";
  auto options = Options();
  options.program = "/bin/sh";
  options.args = {"-c", "setsid \"$0\" --name sig & echo $! > '" + pid_file.string() + "'; wait",
                  testing_support::DaemonBinary()};
  options.new_session = true;
  auto script = std::make_unique<DaemonProcess>(options);
  ASSERT_TRUE(script->WaitForLine("startup phase: services started", std::chrono::seconds(60))) << script->Text();
  pid_t daemon = 0;
  std::ifstream(pid_file) >> daemon;
  ASSERT_GT(daemon, 0);
  const std::optional<std::string> token = ProcessStartToken::ForPid(daemon);
  ASSERT_TRUE(token.has_value());

  // The test ends here, as a failed assertion would end it.
  auto ended = std::async(std::launch::async, [&] { script.reset(); });
  const bool returned = WaitUntil([&] { return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                  testing_support::kDaemonEventLimit);
  const bool daemon_ended =
      WaitUntil([&] { return !ProcessTree::Matches(daemon, *token); }, testing_support::kDaemonEventLimit);
  // What a failure left is ended here, so that the reader can finish.
  ProcessTree::Kill(daemon, *token);
  ended.wait();
  EXPECT_TRUE(returned) << "the child's end waited on the daemon it left";
  EXPECT_TRUE(daemon_ended) << "the daemon outlived the test";
}

}  // namespace
}  // namespace drav
