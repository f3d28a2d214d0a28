// The daemon binary's life as a process: the single-instance lock, signals,
// boot refusals and exit codes.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/async/clock.h"
#include "tests/support/daemon_process.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::IsolatedDaemonEnvironment;

constexpr std::string_view kReady = "startup phase: services started";

class DaemonProcessTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(root_ / "home");
  }

  std::string Daemons() const { return (root_ / "daemons").string(); }
  std::string File(std::string_view kind) const { return Daemons() + "/life." + std::string(kind); }

  DaemonProcessOptions Options(std::map<std::string, std::optional<std::string>> extra = {}) const {
    return {.args = {"--name", "life"}, .env = IsolatedDaemonEnvironment(root_, extra), .new_session = true};
  }

};

// Over 2 s: one real daemon run per case.
TEST_F(DaemonProcessTest, StopSignalsEndWithTheLastLineNamingTheFirstSignal) {
  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    const std::string name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGQUIT";
    DaemonProcess daemon(Options());
    ASSERT_TRUE(daemon.WaitForLine(kReady)) << daemon.Text();
    EXPECT_TRUE(std::filesystem::exists(File("pid")));
    daemon.Signal(signal);
    // A second signal keeps the first reason. It is sent once the first was
    // taken: signals pending together reach a threaded process in no
    // defined order.
    ASSERT_TRUE(daemon.WaitForLine("[death-rattle] Received POSIX signal " + name)) << daemon.Text();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
    const auto lines = daemon.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(daemon.Text().find("[death-rattle] Received POSIX signal " + name), std::string::npos);
    EXPECT_NE(lines.back().find("[death-rattle] exiting with code 0: received " + name), std::string::npos)
        << daemon.Text();
    // A clean stop removes what the run owned and keeps the lock file.
    EXPECT_FALSE(std::filesystem::exists(File("pid")));
    EXPECT_FALSE(std::filesystem::exists(File("sock")));
    EXPECT_TRUE(std::filesystem::exists(File("lock")));
  }
}

TEST_F(DaemonProcessTest, StartupLinesAndSocketMode) {
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine(kReady)) << daemon.Text();
  const std::string text = daemon.Text();
  const auto lock_line = text.find("[startup] lock acquired");
  const auto boot_line = text.find("[startup] boot checks done");
  ASSERT_NE(lock_line, std::string::npos);
  ASSERT_NE(boot_line, std::string::npos);
  EXPECT_LT(lock_line, boot_line);
  for (const char* phase : {"host built", "socket bound", "vendors found"}) {
    EXPECT_NE(text.find(std::string("startup phase: ") + phase), std::string::npos) << phase;
  }
  struct stat st {};
  ASSERT_EQ(::stat(File("sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Daemons().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((Daemons() + "/life").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), 0);
}

// The running daemon holds its one pseudo-terminal spawner thread, and the
// teardown retires it without a failing step or a stuck join.
TEST_F(DaemonProcessTest, SpawnerThreadRunsAndRetiresWithTheDaemon) {
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine(kReady)) << daemon.Text();
  int spawners = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    spawners += name == "drav-unix-spawn" ? 1 : 0;
  }
  EXPECT_EQ(spawners, 1);
  daemon.Signal(SIGTERM);
  ASSERT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
  const std::string text = daemon.Text();
  EXPECT_NE(text.find("Cleanup: completed"), std::string::npos) << text;
  EXPECT_EQ(text.find("Teardown step"), std::string::npos) << text;
  EXPECT_EQ(text.find("UnixSpawnerThread did not exit"), std::string::npos) << text;
}

// Resident kilobytes of the daemon's file mappings (its code, its
// libraries', their constants), from the one line of /proc/<pid>/status
// that every user may read: the daemon is not dumpable, so its maps and
// smaps are root's.
size_t ResidentFileKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssFile:", 0) == 0) return std::stoul(line.substr(8));
  }
  ADD_FAILURE() << "no RssFile line for " << pid;
  return 0;
}

TEST_F(DaemonProcessTest, TheStartUpsPagesAreHandedBackOnceTheServerIsConnected) {
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon(Options({{"DRAV_URL", server.base_url()}, {"DRAV_DEBUG_STARTUP_PAGES_RELEASE_MS", "500"}}));
  ASSERT_TRUE(daemon.WaitForLine("startup phase: server connected")) << daemon.Text();
  const size_t before = ResidentFileKiB(daemon.pid());
  ASSERT_TRUE(daemon.WaitForLine("Start-up over: ")) << daemon.Text();
  const size_t after = ResidentFileKiB(daemon.pid());
  // What the idle daemon runs comes back; most of the start-up's code does not.
  EXPECT_LT(after, before / 2) << "before " << before << " KiB, after " << after << " KiB";
  const std::string text = daemon.Text();
  const size_t at = text.find("Start-up over: ") + std::string_view("Start-up over: ").size();
  EXPECT_GT(std::stoul(text.substr(at)), before / 2) << text;
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
}

// With a log file, what start-up warned of before the file was open (an
// unusable duration, an unknown option) is written there once it is, and
// nothing of it to standard error. The file's new folder is owner-only.
TEST_F(DaemonProcessTest, StartUpWarningsGoToTheLogFileOnceItIsOpen) {
  DaemonProcessOptions options = Options({{"DRAV_REVIEWER_IDLE_TIMEOUT", "-5"}});
  const std::filesystem::path log = root_ / "logs" / "daemon.log";
  options.args.insert(options.args.end(), {"--frobnicate", "--log-file", log.string()});
  DaemonProcess daemon(options);
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    return testing_support::ReadText(log.string()).find(kReady) != std::string::npos;
  })) << daemon.Text();
  const std::string text = testing_support::ReadText(log.string());
  for (const char* warning : {"warn: drav.Daemon  Warning: ignoring unknown option --frobnicate\n",
                              "warn: drav.Daemon  Warning: ignoring invalid DRAV_REVIEWER_IDLE_TIMEOUT=-5; keeping the "
                              "default of 7200 s\n"}) {
    EXPECT_NE(text.find(warning), std::string::npos) << warning << "\n" << text;
  }
  EXPECT_EQ(daemon.Text().find("Warning"), std::string::npos) << daemon.Text();
  struct stat st {};
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
}

TEST_F(DaemonProcessTest, SecondInstanceIsRefused) {
  DaemonProcess first(Options());
  ASSERT_TRUE(first.WaitForLine(kReady)) << first.Text();
  const std::string message =
      "Another drav-daemon is already running under the name 'life' on this machine. Either stop it (`drav daemon "
      "stop --name life`) or start this one with a different `--name`.";
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    int exit_code;
  };
  const Case cases[] = {
      {{}, 2},
      {{{"DRAV_DAEMON_SUPERVISED", "life"}}, 0},
      {{{"DRAV_DAEMON_SUPERVISED", "other"}}, 2},
  };
  for (const auto& c : cases) {
    DaemonProcess second(Options(c.env));
    EXPECT_EQ(second.WaitForExit(), c.exit_code) << second.Text();
    EXPECT_NE(second.Text().find(message), std::string::npos) << second.Text();
  }
  // The refused starts left the holder's files alone.
  EXPECT_TRUE(first.WaitForLine(kReady));
  std::ifstream pid_file(File("pid"));
  int32_t pid = 0;
  pid_file >> pid;
  EXPECT_EQ(pid, first.pid());
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitForExit(), 0);
}

// Over 2 s on a loaded machine: two real daemon runs, the second waiting for the first.
TEST_F(DaemonProcessTest, AwaitLockStartsOnceTheHolderStops) {
  DaemonProcess first(Options());
  ASSERT_TRUE(first.WaitForLine(kReady)) << first.Text();
  auto options = Options();
  options.args.push_back("--await-lock");
  DaemonProcess second(options);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitForExit(), 0);
  ASSERT_TRUE(second.WaitForLine(kReady)) << second.Text();
  EXPECT_EQ(second.Text().find("exited WITHOUT a graceful shutdown"), std::string::npos);
  second.Signal(SIGTERM);
  EXPECT_EQ(second.WaitForExit(), 0);
}

// Over 2 s: the real daemon waits out its successor's lock wait, which is the
// subject: the 22 s a predecessor's stop may take to end its agents before it
// lets the lock go, and a margin of 15 s.
TEST_F(DaemonProcessTest, AwaitLockGivesUpAfterThePredecessorsStopBound) {
  DaemonProcess first(Options());
  ASSERT_TRUE(first.WaitForLine(kReady)) << first.Text();
  auto options = Options();
  options.args.push_back("--await-lock");
  const auto started = SystemClock().SteadyNow();
  DaemonProcess second(options);
  EXPECT_EQ(second.WaitForExit(std::chrono::seconds(120)), 2) << second.Text();
  EXPECT_GE(SystemClock().SteadyNow() - started, std::chrono::milliseconds(36900));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitForExit(), 0);
}

// Over 2 s on a loaded machine: two real daemon runs in turn.
TEST_F(DaemonProcessTest, NextStartNoticesAKilledPredecessor) {
  pid_t killed = 0;
  {
    DaemonProcess first(Options());
    ASSERT_TRUE(first.WaitForLine(kReady)) << first.Text();
    killed = first.pid();
    first.Signal(SIGKILL);
    EXPECT_EQ(first.WaitForExit(), -SIGKILL);
  }
  DaemonProcess second(Options());
  ASSERT_TRUE(second.WaitForLine(kReady)) << second.Text();
  EXPECT_NE(second.Text().find("Previous 'life' daemon (PID " + std::to_string(killed) +
                               ") exited WITHOUT a graceful shutdown"),
            std::string::npos)
      << second.Text();
  second.Signal(SIGTERM);
  EXPECT_EQ(second.WaitForExit(), 0);
}

// Over 2 s on a loaded machine: two real daemon runs in turn.
TEST_F(DaemonProcessTest, HangUpIsIgnoredWithoutATerminalAndStopsWithOne) {
  {
    DaemonProcess detached(Options());
    ASSERT_TRUE(detached.WaitForLine(kReady)) << detached.Text();
    detached.Signal(SIGHUP);
    ASSERT_TRUE(detached.WaitForLine("Received POSIX signal SIGHUP — ignored")) << detached.Text();
    detached.Signal(SIGTERM);
    EXPECT_EQ(detached.WaitForExit(), 0);
    EXPECT_NE(detached.Lines().back().find("exiting with code 0: received SIGTERM"), std::string::npos);
  }
  int controller = -1;
  int replica = -1;
  ASSERT_EQ(::openpty(&controller, &replica, nullptr, nullptr, nullptr), 0);
  auto options = Options();
  options.stdin_fd = replica;
  DaemonProcess attached(options);
  ::close(replica);
  ASSERT_TRUE(attached.WaitForLine(kReady)) << attached.Text();
  attached.Signal(SIGHUP);
  EXPECT_EQ(attached.WaitForExit(), 0);
  EXPECT_NE(attached.Lines().back().find("exiting with code 0: received SIGHUP"), std::string::npos)
      << attached.Text();
  ::close(controller);
}

// The loopback server refuses the daemon's name: at the first registration,
// or at the one after a drop.
// Over 2 s: four real daemon runs, two of them through a drop and a reconnect.
TEST_F(DaemonProcessTest, NameRefusedByTheServer) {
  struct Case {
    size_t accepted_first;
    std::optional<std::string> supervised;
    int exit_code;
  };
  const Case cases[] = {
      {0, std::nullopt, 3},
      {0, "life", 0},
      {1, std::nullopt, 3},
      {1, "life", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accepted_first);
    test_server::TestHubServer server;
    ASSERT_TRUE(server.Start());
    server.ScriptRegistration(c.accepted_first, std::string(test_server::kNameInUseRefusal));
    DaemonProcess daemon(Options({{"DRAV_URL", server.base_url()}, {"DRAV_DAEMON_SUPERVISED", c.supervised}}));
    if (c.accepted_first > 0) {
      ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'life'")) << daemon.Text();
      server.DropConnections();
    }
    EXPECT_EQ(daemon.WaitForExit(), c.exit_code) << daemon.Text();
    const auto lines = daemon.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(": the server reports another daemon already connected as 'life'"),
              std::string::npos)
        << daemon.Text();
    EXPECT_NE(daemon.Text().find("Daemon name 'life' is already in use by another live daemon"), std::string::npos);
    EXPECT_EQ(test_server::CountMessages(server.Records(), signalr::MessageType::kInvocation, "DaemonConnect"),
              c.accepted_first + 1);
  }
}

// Over 2 s: one real daemon start per case.
TEST_F(DaemonProcessTest, BootRefusals) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string code;  // empty: the daemon starts
  };
  const Case cases[] = {
      {{{"DRAV_EXPECT_SERVER_URL", ""}}, "server_expectation_mismatch"},
      {{{"DRAV_EXPECT_SERVER_URL", "http://elsewhere.example"}}, "server_expectation_mismatch"},
      {{{"DRAV_CONSENT_SEED_DEFAULT", "allow"}}, "consent_seed_invalid"},
      {{{"DRAV_EXPECT_SERVER_URL", "HTTP://127.0.0.1:9/"}}, ""},
      {{{"DRAV_CONSENT_SEED_DEFAULT", "prompt"}}, ""},
  };
  const std::string marker = Daemons() + "/life/boot-refusal.json";
  for (const auto& c : cases) {
    DaemonProcess daemon(Options(c.env));
    if (c.code.empty()) {
      ASSERT_TRUE(daemon.WaitForLine(kReady)) << daemon.Text();
      EXPECT_FALSE(std::filesystem::exists(marker)) << "a stale marker is deleted";
      daemon.Signal(SIGTERM);
      EXPECT_EQ(daemon.WaitForExit(), 0);
      continue;
    }
    EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
    EXPECT_NE(daemon.Text().find("drav-daemon: refusing to start: " + c.code), std::string::npos) << daemon.Text();
    std::ifstream in(marker);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("\"token\":\"" + c.code + "\""), std::string::npos) << content;
    EXPECT_NE(content.find("\"daemon_name\":\"life\""), std::string::npos) << content;
    // The refusal is no crash: no pid file is left to be mistaken for one.
    EXPECT_FALSE(std::filesystem::exists(File("pid")));
  }
  // The accepted seed directive wrote the launch-consent file.
  std::ifstream consent(Daemons() + "/life/consent.json");
  const std::string seeded((std::istreambuf_iterator<char>(consent)), std::istreambuf_iterator<char>());
  EXPECT_NE(seeded.find("\"prompt\""), std::string::npos) << seeded;
  DaemonProcess after(Options());
  ASSERT_TRUE(after.WaitForLine(kReady)) << after.Text();
  EXPECT_EQ(after.Text().find("exited WITHOUT"), std::string::npos);
  after.Signal(SIGTERM);
  EXPECT_EQ(after.WaitForExit(), 0);
}

}  // namespace
}  // namespace drav
