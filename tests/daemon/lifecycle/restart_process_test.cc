// Stopping and restarting the real daemon binary through its control socket
// with drav-ctl: a stop request, a supervised restart after the program was
// replaced, a detached successor, a foreground daemon, and a committed
// rename fence that outlives a restart.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/control/control_json.h"
#include "core/control/hello_messages.h"
#include "core/fs/shared_read.h"
#include "core/process/process_runner.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "core/store/daemon_markers.h"
#include "tests/support/binary_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::IsolatedDaemonEnvironment;
using testing_support::WaitUntil;

constexpr std::string_view kRestartReady = "startup phase: services started";

bool SuccessorAlive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie waiting for its new parent counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<std::string> Separated(const std::filesystem::path& path, char separator) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> items;
  std::string item;
  while (std::getline(in, item, separator)) items.push_back(item);
  return items;
}
// Every user may read a process's arguments; the daemon's executable link
// and environment block are root's, since the daemon makes itself
// non-dumpable.
std::vector<std::string> ProcArguments(pid_t pid) {
  return Separated("/proc/" + std::to_string(pid) + "/cmdline", '\0');
}

class RestartProcessTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "bin");
  }
  void TearDown() override {
    // Successors are not our children: end any a failed test left, while
    // its pid still names the process that answered.
    for (const auto& [pid, token] : successors_) {
      if (token) ProcessTree::SignalIfSame(pid, *token, SIGKILL);
    }
    ScratchDirTest::TearDown();
  }

  std::string Socket() const { return (root_ / "daemons" / "life.sock").string(); }
  std::string Program() const { return (root_ / "bin" / "drav-daemon").string(); }

  DaemonProcessOptions Options(std::map<std::string, std::optional<std::string>> extra = {}) const {
    extra.emplace("DRAV_DEBUG_RESTART_TICK_MS", "100");
    return {.args = {"--name", "life"}, .env = IsolatedDaemonEnvironment(root_, extra), .new_session = true};
  }

  // The built daemon, copied where a test may replace it.
  void CopyProgram() {
    std::filesystem::copy_file(DRAV_DAEMON_BINARY, Program(), std::filesystem::copy_options::overwrite_existing);
  }
  // An update: a new file (one byte longer) moved over the program.
  void ReplaceProgram() {
    const std::string next = Program() + ".next";
    std::filesystem::copy_file(DRAV_DAEMON_BINARY, next, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(next, std::ios::binary | std::ios::app) << '\n';
    std::filesystem::rename(next, Program());
  }
  // An update to a stand-in of the daemon: it notes how it was started (its
  // arguments, its environment) under its pid in Started(), then runs the
  // built daemon in its place, with the same pid and arguments, and its pid
  // in STAND_IN_PID for the daemon's children.
  void ReplaceProgramWithStandIn() {
    const std::string next = Program() + ".next";
    std::filesystem::create_directories(Started());
    std::ofstream(next) << "#!/bin/sh\n"
                        << "printf '%s\\n' \"$0\" \"$@\" > '" << Started().string() << "/'$$.args\n"
                        << "env > '" << Started().string() << "/'$$.env\n"
                        << "STAND_IN_PID=$$ exec '" << DRAV_DAEMON_BINARY << "' \"$@\"\n";
    std::filesystem::permissions(next, std::filesystem::perms::owner_all);
    std::filesystem::rename(next, Program());
  }
  std::filesystem::path Started() const { return root_ / "started"; }
  // Stands in for the login shell, the first child every daemon starts: it
  // notes its environment in Started(), under the pid of the stand-in that
  // became its daemon, and prints the PATH it was given.
  std::string LoginShell() const {
    const std::filesystem::path shell = root_ / "bin" / "login-shell";
    std::filesystem::create_directories(Started());
    std::ofstream(shell) << "#!/bin/sh\n"
                         << "env > '" << Started().string() << "/'${STAND_IN_PID:-first}.shell-env\n"
                         << "printf '<<DRAV-PATH>>%s<<DRAV-PATH>>' \"$PATH\"\n";
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    return shell.string();
  }

  ProcessResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), Socket());
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = ProcessRunner().Run(DRAV_CTL_BINARY, std::move(args), SystemClock(), options);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : ProcessResult{};
  }
  // The daemon's hello reply, once one answers.
  std::optional<HelloReplyDto> Hello() {
    std::optional<HelloReplyDto> reply;
    const bool answered = WaitUntil(
        [&] {
          const ProcessResult hello = Ctl({"hello"});
          const size_t brace = hello.stdout_text.find('{');
          if (hello.exit_code != 0 || brace == std::string::npos) return false;
          auto read = ReadControlMessage<HelloReplyDto>(hello.stdout_text.substr(brace));
          if (!read || !*read || (*read)->starting.value_or(false)) return false;
          reply = **read;
          return true;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(answered);
    return reply;
  }
  // A hello from a daemon other than `instance_id`.
  std::optional<HelloReplyDto> HelloFromAnother(const std::string& instance_id) {
    std::optional<HelloReplyDto> reply;
    EXPECT_TRUE(WaitUntil(
        [&] {
          reply = Hello();
          return reply && reply->instance_id != instance_id;
        },
        std::chrono::seconds(60)));
    if (reply && reply->pid) NoteSuccessor(*reply->pid);
    return reply;
  }
  void ExpectGone(pid_t pid) {
    EXPECT_TRUE(WaitUntil([&] { return !SuccessorAlive(pid); }, std::chrono::seconds(60))) << pid;
  }

  // Taken when the successor answered, so that the clean-up never ends
  // another process that got its pid.
  void NoteSuccessor(pid_t pid) { successors_.emplace(pid, ProcessStartToken::ForPid(pid)); }
  std::map<pid_t, std::optional<std::string>> successors_;
};

TEST_F(RestartProcessTest, AStopRequestEndsTheDaemonThroughItsStopPath) {
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine(kRestartReady)) << daemon.Text();
  const ProcessResult stop = Ctl({"stop", "end"});
  EXPECT_EQ(stop.stdout_text, "83 ShutdownAck\nstopping\n");
  EXPECT_EQ(daemon.WaitForExit(), 0);
  const std::vector<std::string> lines = daemon.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("[death-rattle] exiting with code 0: a local stop request (agents=end)"),
            std::string::npos)
      << daemon.Text();
  EXPECT_NE(daemon.Text().find("Shutdown requested: agents=end exit=final"), std::string::npos);
  EXPECT_NE(daemon.Text().find("Cleanup: completed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Socket()));
}

TEST_F(RestartProcessTest, ASupervisedDaemonExitsTenWhenItsProgramIsReplaced) {
  CopyProgram();
  auto options = Options({{"DRAV_DAEMON_SUPERVISED", "life"}});
  options.program = Program();
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.WaitForLine(kRestartReady)) << daemon.Text();
  ReplaceProgram();
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 10) << daemon.Text();
  EXPECT_NE(daemon.Text().find("Restart-after-update: exiting non-zero for supervisor relaunch"), std::string::npos);
  auto text = SharedFileText::ReadAllTextShared((root_ / "daemons" / "life.restart-pending").string());
  ASSERT_TRUE(text);
  auto marker = json::Read<DaemonRestartMarker>(*text);
  ASSERT_TRUE(marker) << *text;
  EXPECT_EQ(marker->reason, "self-detected");
  EXPECT_TRUE(marker->running_version && !marker->running_version->empty());
}

TEST_F(RestartProcessTest, ADetachedDaemonStartsItsSuccessorFromTheReplacedProgram) {
  CopyProgram();
  // Start-up takes the machine secret out of the daemon's environment; only
  // its own successor gets it back.
  auto options = Options({{"DRAV_CLIENT_ID", "machine"},
                          {"DRAV_CLIENT_SECRET", "s3cret"},
                          {"DRAV_WORKOS_TOKEN_URL", "http://127.0.0.1:9/token"},
                          {"SHELL", LoginShell()}});
  options.program = Program();
  options.args.push_back("--log-file");
  options.args.push_back((root_ / "daemon.log").string());
  DaemonProcess daemon(options);
  const std::optional<HelloReplyDto> first = Hello();
  ASSERT_TRUE(first && first->instance_id && first->pid);

  ReplaceProgramWithStandIn();
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  EXPECT_NE(daemon.Lines().back().find("restarting after an update; a successor daemon takes over"),
            std::string::npos)
      << daemon.Text();
  const std::optional<HelloReplyDto> second = HelloFromAnother(*first->instance_id);
  ASSERT_TRUE(second && second->pid);
  const pid_t successor = *second->pid;
  // The successor was started from the program now at the path, with the
  // arguments it was started with and "--await-lock".
  const std::vector<std::string> args = {"--name", "life", "--log-file", (root_ / "daemon.log").string(),
                                         "--await-lock"};
  std::vector<std::string> started_as = {Program()};
  started_as.insert(started_as.end(), args.begin(), args.end());
  EXPECT_EQ(Separated(Started() / (std::to_string(successor) + ".args"), '\n'), started_as);
  // It was handed the secret and the configuration folder it ran with.
  const std::vector<std::string> handed = Separated(Started() / (std::to_string(successor) + ".env"), '\n');
  EXPECT_EQ(std::count(handed.begin(), handed.end(), "DRAV_CLIENT_SECRET=s3cret"), 1);
  EXPECT_EQ(std::count(handed.begin(), handed.end(), "DRAV_CONFIG_DIR=" + (root_ / "config").string()), 1);
  // The successor, like every daemon, takes the secret out of its
  // environment once it has read it: its first child goes without.
  const std::vector<std::string> child = Separated(Started() / (std::to_string(successor) + ".shell-env"), '\n');
  ASSERT_FALSE(child.empty()) << "the successor's login shell never ran";
  EXPECT_EQ(std::count_if(child.begin(), child.end(),
                          [](const std::string& entry) { return entry.find("s3cret") != std::string::npos; }),
            0);
  EXPECT_EQ(std::count(child.begin(), child.end(), "DRAV_CONFIG_DIR=" + (root_ / "config").string()), 1);
  const std::vector<std::string> successor_args = ProcArguments(successor);
  std::vector<std::string> running_as = {DRAV_DAEMON_BINARY};
  running_as.insert(running_as.end(), args.begin(), args.end());
  EXPECT_EQ(successor_args, running_as);

  // A relaunch request does the same without a change; arguments that hold
  // "--await-lock" already are passed on as they are.
  const ProcessResult relaunch = Ctl({"stop", "relaunch"});
  EXPECT_EQ(relaunch.stdout_text, "83 ShutdownAck\nstopping\n");
  ExpectGone(successor);
  const std::optional<HelloReplyDto> third = HelloFromAnother(*second->instance_id);
  ASSERT_TRUE(third && third->pid);
  EXPECT_EQ(ProcArguments(*third->pid), successor_args);

  EXPECT_EQ(Ctl({"stop"}).stdout_text, "83 ShutdownAck\nstopping\n");
  ExpectGone(*third->pid);
}

// A restart request whose payload names no mode restarts nothing, even for
// a daemon that could start its successor; the refusal names the payload.
TEST_F(RestartProcessTest, ARestartRequestThatNamesNoModeIsRefusedAndTheDaemonRunsOn) {
  auto options = Options();
  options.args.push_back("--log-file");
  options.args.push_back((root_ / "daemon.log").string());
  DaemonProcess daemon(options);
  const std::optional<HelloReplyDto> first = Hello();
  ASSERT_TRUE(first && first->instance_id);
  for (const std::string payload : {"later", "", "NOW", "force now"}) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(Ctl({"restart", payload}).stdout_text,
              "67 Error\nrestart takes force, now, turn-boundary or when-idle, not '" + payload + "'\n");
    const std::optional<HelloReplyDto> after = Hello();
    ASSERT_TRUE(after && after->pid);
    if (after->instance_id != first->instance_id) NoteSuccessor(*after->pid);
    EXPECT_EQ(after->instance_id, first->instance_id) << "the daemon restarted";
  }
  EXPECT_EQ(Ctl({"stop"}).stdout_text, "83 ShutdownAck\nstopping\n");
  EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
}

TEST_F(RestartProcessTest, AForegroundDaemonCannotRelaunchItselfAndRunsOn) {
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine(kRestartReady)) << daemon.Text();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Ctl({"stop", "relaunch"}).stdout_text,
              "67 Error\nshutdown: foreground daemon \u2014 exit and restart it manually\n");
  }
  EXPECT_EQ(Ctl({"restart", "now"}).stdout_text, "67 Error\nforeground daemon \u2014 exit and restart it manually\n");
  EXPECT_TRUE(Hello());
  const std::string text = daemon.Text();
  const std::string note = "Restart-after-update pending: foreground daemon";
  EXPECT_NE(text.find(note), std::string::npos) << text;
  EXPECT_EQ(text.find(note), text.rfind(note)) << text;
  // The refused relaunch left the agents' fate alone; a signal stops it as
  // usual.
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), 0);
  EXPECT_NE(daemon.Lines().back().find("exiting with code 0: received SIGTERM"), std::string::npos);
}

TEST_F(RestartProcessTest, ACommittedFenceOutlivesARestartWithinItsLease) {
  {
    DaemonProcess daemon(Options());
    ASSERT_TRUE(daemon.WaitForLine(kRestartReady)) << daemon.Text();
    const ProcessResult fence = Ctl({"fence", "life", "commit"});
    EXPECT_NE(fence.stdout_text.find("\"state\":\"held\""), std::string::npos) << fence.stdout_text;
    EXPECT_NE(fence.stdout_text.find("\"state\":\"committed\""), std::string::npos) << fence.stdout_text;
    EXPECT_EQ(Ctl({"stop"}).stdout_text, "83 ShutdownAck\nstopping\n");
    EXPECT_EQ(daemon.WaitForExit(), 0);
  }
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine(kRestartReady)) << daemon.Text();
  EXPECT_NE(daemon.Text().find("is live; refusing new work until its lease ends"), std::string::npos)
      << daemon.Text();
  const ProcessResult fence = Ctl({"fence", "life", "commit"});
  EXPECT_NE(fence.stdout_text.find("\"reason\":\"fenced\""), std::string::npos) << fence.stdout_text;
  EXPECT_EQ(fence.stdout_text.find("committed"), std::string::npos) << fence.stdout_text;
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), 0);
}

}  // namespace
}  // namespace drav
