// The built daemon's stop against the loopback test server, with a fake
// `claude` that notes every pid it ran as: two launches of one agent id
// leave no agent process behind the daemon's SIGTERM stop, and the detached
// successor of a relaunch waits for the lock while its predecessor ends an
// agent that takes longer than the successor's old wait to end.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/control/control_json.h"
#include "core/control/hello_messages.h"
#include "core/process/process_runner.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "tests/support/binary_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/processed_ack.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::WaitUntil;

// A zombie waiting for its new parent counts as gone.
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string StringOr(const boost::json::object& record, std::string_view name) {
  const boost::json::value* value = record.if_contains(name);
  return value && value->is_string() ? std::string(value->as_string()) : std::string("-");
}

class AgentStopDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    repo_ = sandbox_.InitRepo("repo");
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-stop", "secret-stop");
    registered_.emplace(server_);
  }

  void TearDown() override {
    // Nothing a failed test left may outlive it: the agents it noted, and
    // successors (not our children), while their pids still name them.
    for (const pid_t pid : AgentPids()) NoteLeftover(pid);
    for (const auto& [pid, token] : leftovers_) {
      if (token) ProcessTree::SignalIfSame(pid, *token, SIGKILL);
    }
    ScratchDirTest::TearDown();
  }

  // A fake `claude` that answers --version at once; started as an agent,
  // it appends its pid to "pids" under the scratch directory, greets and
  // reads its input until "/exit". `term_trap` is shell text run on SIGTERM
  // (none: the shell's default, it ends).
  fs::path FakeClaude(const std::string& term_trap = "") {
    testing_support::FakeClaudeScript script;
    script.AnswersVersion();
    script.Line("if [ -n \"$DRAV_AGENT_ID\" ]; then echo $$ >> '" + (root_ / "pids").string() + "'; fi\n");
    if (!term_trap.empty()) script.Line("trap '' HUP\ntrap '" + term_trap + "' TERM\n");
    return script.Line("echo 'stop agent says hello'\n").UntilExit().Install(root_ / "bin");
  }

  DaemonProcessOptions Options(const fs::path& bin, std::vector<std::string> extra_args = {}) const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> args = {"--name", "stop"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return {
        .args = std::move(args),
        .env = testing_support::IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server_.base_url()},
                                                                  {"DRAV_CLIENT_ID", "machine-stop"},
                                                                  {"DRAV_CLIENT_SECRET", "secret-stop"},
                                                                  {"PATH", bin.string() + ":" + (path ? path : "")}}),
        .new_session = true};
  }

  // The same for a daemon that logs to LogFile() (a detached one).
  void AwaitReadyInLog() {
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("Connected and registered as 'stop'") != std::string::npos; },
                          testing_support::kDaemonConnectLimit))
        << LogText();
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("startup phase: vendors probed") != std::string::npos; },
                          testing_support::kDaemonEventLimit))
        << LogText();
  }
  fs::path LogFile() const { return root_ / "daemon.log"; }
  std::string LogText() const {
    std::ifstream in(LogFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Registered, with the vendor probes' second registration done: a launch
  // sent now is not registered again behind its back.
  void AwaitReady(DaemonProcess& daemon) {
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'stop'", testing_support::kDaemonConnectLimit))
        << daemon.Text();
    ASSERT_TRUE(daemon.WaitForLine("startup phase: vendors probed", testing_support::kDaemonEventLimit))
        << daemon.Text();
  }

  void Launch(int64_t seq, const std::string& agent_id) {
    server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = agent_id,
                                                                             .epoch = registered_->Epoch(),
                                                                             .seq = seq,
                                                                             .command_id = "cmd-" + std::to_string(seq),
                                                                             .prompt = "make the tests pass",
                                                                             .vendor = "claude",
                                                                             .repo = repo_.string()})});
  }

  std::optional<boost::json::object> WaitForProcessedAck(int64_t seq) {
    std::optional<boost::json::object> ack;
    server_.WaitFor([&](const ServerRecords& r) { return (ack = testing_support::ProcessedAck(r, seq)).has_value(); },
                    testing_support::kDaemonEventLimit);
    return ack;
  }

  // Every pid an agent program noted, in start order.
  std::vector<pid_t> AgentPids() const {
    std::vector<pid_t> pids;
    std::ifstream in(root_ / "pids");
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }
  void NoteLeftover(pid_t pid) {
    if (!leftovers_.contains(pid)) leftovers_.emplace(pid, ProcessStartToken::ForPid(pid));
  }

  std::string Socket() const { return (root_ / "daemons" / "stop.sock").string(); }
  ProcessResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), Socket());
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = ProcessRunner().Run(DRAV_CTL_BINARY, std::move(args), SystemClock(), options);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : ProcessResult{};
  }
  // The hello of a daemon other than `instance_id`, once one answers.
  std::optional<HelloReplyDto> HelloFromAnother(const std::string& instance_id) {
    std::optional<HelloReplyDto> reply;
    const bool answered = WaitUntil(
        [&] {
          const ProcessResult hello = Ctl({"hello"});
          const size_t brace = hello.stdout_text.find('{');
          if (hello.exit_code != 0 || brace == std::string::npos) return false;
          auto read = ReadControlMessage<HelloReplyDto>(hello.stdout_text.substr(brace));
          if (!read || !*read || (*read)->starting.value_or(false)) return false;
          if ((*read)->instance_id == instance_id) return false;
          reply = **read;
          return true;
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(answered);
    if (reply && reply->pid) NoteLeftover(*reply->pid);
    return reply;
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  test_server::TestHubServer server_;
  std::optional<test_server::RegisteredDaemon> registered_;
  std::map<pid_t, std::optional<std::string>> leftovers_;
};

// The second launch of an agent id that a running agent holds is refused
// before its program starts; the stop then ends every agent program the
// daemon ran. (Publishing the second agent over the first left the first's
// program outside the stop, running on after the daemon.)
TEST_F(AgentStopDaemonTest, ASecondLaunchOfAHeldAgentIdIsRefusedAndTheStopLeavesNoAgentBehind) {
  DaemonProcess daemon(Options(FakeClaude()));
  AwaitReady(daemon);
  Launch(1, "agent-1");
  const std::optional<boost::json::object> first = WaitForProcessedAck(1);
  ASSERT_TRUE(first.has_value()) << daemon.Text();
  EXPECT_EQ(StringOr(*first, "outcome_kind"), "launch_executed") << daemon.Text();
  ASSERT_TRUE(WaitUntil([&] { return AgentPids().size() == 1; }, testing_support::kDaemonEventLimit)) << daemon.Text();

  Launch(2, "agent-1");
  const std::optional<boost::json::object> second = WaitForProcessedAck(2);
  ASSERT_TRUE(second.has_value()) << daemon.Text();
  EXPECT_EQ(StringOr(*second, "outcome_kind"), "launch_rejected") << daemon.Text();
  EXPECT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) {
        for (const auto& m : r.messages) {
          if (m.message.target == "LaunchFailed" && m.record.find("agent_id_held") != std::string::npos) return true;
        }
        return false;
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  for (const pid_t pid : AgentPids()) NoteLeftover(pid);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  const std::vector<pid_t> pids = AgentPids();
  EXPECT_EQ(pids.size(), 1u) << daemon.Text();
  for (const pid_t pid : pids) {
    EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); }, testing_support::kDaemonEventLimit))
        << "agent process " << pid << " outlived the daemon\n"
        << daemon.Text();
  }
}

// A relaunch whose agent takes longer than five seconds to end on SIGTERM:
// the predecessor ends it before it lets the name's lock go, and the
// successor's wait for the lock covers that stop, so the successor comes up.
TEST_F(AgentStopDaemonTest, ARelaunchsSuccessorWaitsOutAnAgentThatIsSlowToEnd) {
  // Logging to a file makes it a detached daemon, which starts its own
  // successor.
  DaemonProcess daemon(Options(FakeClaude("sleep 30; exit 0"), {"--log-file", LogFile().string()}));
  AwaitReadyInLog();
  Launch(1, "agent-1");
  const std::optional<boost::json::object> launched = WaitForProcessedAck(1);
  ASSERT_TRUE(launched.has_value()) << LogText();
  EXPECT_EQ(StringOr(*launched, "outcome_kind"), "launch_executed") << LogText();
  ASSERT_TRUE(WaitUntil([&] { return AgentPids().size() == 1; }, testing_support::kDaemonEventLimit)) << LogText();
  const pid_t agent = AgentPids().front();
  NoteLeftover(agent);
  std::optional<std::string> first_instance;
  {
    const ProcessResult hello = Ctl({"hello"});
    const size_t brace = hello.stdout_text.find('{');
    ASSERT_NE(brace, std::string::npos) << hello.stdout_text;
    auto read = ReadControlMessage<HelloReplyDto>(hello.stdout_text.substr(brace));
    ASSERT_TRUE(read && *read) << hello.stdout_text;
    first_instance = (*read)->instance_id;
  }
  ASSERT_TRUE(first_instance);

  EXPECT_EQ(Ctl({"stop", "end", "relaunch"}).stdout_text, "83 ShutdownAck\nstopping\n");
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << LogText();
  EXPECT_FALSE(Alive(agent)) << "the agent outlived its daemon";
  const std::optional<HelloReplyDto> successor = HelloFromAnother(*first_instance);
  ASSERT_TRUE(successor && successor->pid) << LogText();
  EXPECT_EQ(Ctl({"stop", "end"}).stdout_text, "83 ShutdownAck\nstopping\n");
  EXPECT_TRUE(WaitUntil([&] { return !Alive(*successor->pid); }, testing_support::kDaemonEventLimit));
}

}  // namespace
}  // namespace drav
