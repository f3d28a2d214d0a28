// The built daemon hosting real agents against the loopback test server: a
// numbered launch starts a fake `claude` (first on the daemon's PATH) in a
// pseudo-terminal in a borrowed git repository, and the server sees the
// whole life of that agent: registration, terminal size, the launch's
// acknowledgement, the agent's output, its run events with the bearer, the
// capacity refusal of a second launch, a numbered stop and the daemon's
// shutdown. A daemon killed outright leaves its agent behind; the next run
// under the same name ends it and clears a stale record without touching
// the unrelated process that record names. The demo launch of the test
// server binary runs against the same daemon.
//
// Each test gives its daemon a name of its own: the orphan sweep ends
// processes of the same daemon id and another epoch.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/base64.h"
#include "core/contracts/agent_pid_record.h"
#include "core/harness/hosted_agent.h"
#include "core/logging/log.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "core/resume/resume_ledger_store.h"
#include "core/store/daemon_store.h"
#include "core/store/agent_process_stores.h"
#include "tests/support/binary_paths.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/processed_ack.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/orphan_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/demo_launch.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using signalr::MessageType;
using test_server::RunEventPost;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::WaitUntil;

constexpr std::string_view kGreeting = "milestone agent says hello";

// The decoded terminal output the server received for `agent_id`.
std::string OutputOf(const ServerRecords& records, std::string_view agent_id) {
  std::string output;
  for (const auto& m : records.messages) {
    if (m.message.type != MessageType::kInvocation || m.message.target != "SendTerminalOutput") continue;
    const boost::json::object chunk = boost::json::parse(m.message.arguments.at(0)).as_object();
    if (chunk.at("agent_id").as_string() != agent_id) continue;
    std::vector<uint8_t> bytes;
    if (DecodeBase64(std::string_view(chunk.at("base64_data").as_string()), bytes)) {
      output.append(bytes.begin(), bytes.end());
    }
  }
  return output;
}

// The invocations of `target` whose raw record contains `fragment`.
size_t CountInvocations(const ServerRecords& records, std::string_view target, std::string_view fragment = {}) {
  return static_cast<size_t>(std::count_if(records.messages.begin(), records.messages.end(), [&](const auto& m) {
    return m.message.type == MessageType::kInvocation && m.message.target == target &&
           m.record.find(fragment) != std::string::npos;
  }));
}

using testing_support::ProcessedAck;

std::string StringOr(const boost::json::object& record, std::string_view name) {
  const boost::json::value* value = record.if_contains(name);
  return value && value->is_string() ? std::string(value->as_string()) : std::string("-");
}

class LaunchMilestoneTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    repo_ = sandbox_.InitRepo("repo");
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-milestone", "secret-milestone");
    // Only bearers the server minted pass: a run event's bearer is then
    // the daemon's own sign-in.
    server_.auth().RequireKnownBearer(true);
    registered_.emplace(server_);
  }

  void TearDown() override {
    // Nothing a test left behind may outlive it.
    for (const auto& [pid, token] : leftovers_) {
      ProcessTree::SignalIfSame(pid, token, SIGKILL);
    }
    ScratchDirTest::TearDown();
  }

  // A fake `claude` that answers --version at once; started, it writes its
  // pid to "<agent id>.pid" under the scratch directory and greets, then
  // ends on its input's "/exit" or end. With `stubborn_child` it first
  // starts a descendant that ignores SIGTERM and SIGHUP (only SIGKILL ends
  // it), its pid in "<agent id>.child.pid": the program's process tree
  // outlives a daemon that dies (the leader itself dies with its daemon).
  fs::path FakeClaude(bool stubborn_child) {
    const std::string pid_file = "'" + root_.string() + "/'\"$DRAV_AGENT_ID\"";
    testing_support::FakeClaudeScript script;
    script.AnswersVersion();
    if (stubborn_child) {
      // Only the agent itself: the daemon's own headless runs (its model
      // probe) carry no agent id and must leave nothing behind.
      script.Line("if [ -n \"$DRAV_AGENT_ID\" ]; then\n")
          .Line("(trap '' TERM HUP; exec sleep 600) </dev/null >/dev/null 2>&1 &\n")
          .Line("echo $! > " + pid_file + ".child.tmp && mv " + pid_file + ".child.tmp " + pid_file +
                ".child.pid\nfi\n");
    }
    return script.Line("echo \"$PATH\" > " + pid_file + ".path\n")
        .Line("echo $$ > " + pid_file + ".tmp && mv " + pid_file + ".tmp " + pid_file + ".pid\n")
        .Line("echo '" + std::string(kGreeting) + "'\n")
        .UntilExit()
        .Install(root_ / (stubborn_child ? "bin-stubborn" : "bin"));
  }

  DaemonProcessOptions Options(const std::string& name, const fs::path& bin,
                               std::vector<std::string> extra_args = {}) const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> args = {"--name", name};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return {.args = std::move(args),
            .env = testing_support::IsolatedDaemonEnvironment(
                root_, {{"DRAV_URL", server_.base_url()},
                        {"DRAV_CLIENT_ID", "machine-milestone"},
                        {"DRAV_CLIENT_SECRET", "secret-milestone"},
                        {"PATH", bin.string() + ":" + (path ? path : "")}}),
            .new_session = true};
  }

  std::string Epoch() const { return registered_->Epoch(); }

  // A numbered launch of a borrowed Claude Code agent in the repository.
  void Launch(int64_t seq, const std::string& agent_id) {
    server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = agent_id,
                                                                            .epoch = Epoch(),
                                                                            .seq = seq,
                                                                            .command_id = "cmd-" + std::to_string(seq),
                                                                            .prompt = "make the tests pass",
                                                                            .vendor = "claude",
                                                                            .repo = repo_.string()})});
  }

  void StopNumbered(int64_t seq, const std::string& agent_id) {
    boost::json::object stop;
    stop["agent_id"] = agent_id;
    stop["epoch"] = Epoch();
    stop["seq"] = seq;
    stop["command_id"] = "cmd-" + std::to_string(seq);
    server_.InvokeClient("StopAgentV2", {boost::json::serialize(stop)});
  }

  std::optional<boost::json::object> WaitForProcessedAck(int64_t seq) {
    std::optional<boost::json::object> ack;
    server_.WaitFor([&](const ServerRecords& r) { return (ack = ProcessedAck(r, seq)).has_value(); }, testing_support::kDaemonEventLimit);
    return ack;
  }

  bool WaitForRunEvents(std::string_view event_type, const std::string& agent_id, size_t count = 1) {
    return WaitUntil([&] { return server_.run_events().PostsOf(event_type, agent_id).size() >= count; },
                     testing_support::kDaemonEventLimit);
  }

  // The pid the fake wrote for `agent_id` (its stubborn descendant's with
  // `suffix` ".child"), 0 until it did.
  pid_t AgentPid(const std::string& agent_id, const std::string& suffix = "") const {
    pid_t pid = 0;
    std::ifstream in(root_ / (agent_id + suffix + ".pid"));
    in >> pid;
    return pid;
  }

  AgentPidRecordStore Records(const std::string& name) const {
    return AgentPidRecordStore(Logger("test"), (root_ / "daemons" / name / "agents").string());
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  test_server::TestHubServer server_;
  std::optional<test_server::RegisteredDaemon> registered_;
  std::vector<std::pair<pid_t, std::string>> leftovers_;  // processes to kill at the end, by their start tokens
};

// A daemon started with a bare PATH (as a supervisor starts it) finds the
// agent's program on the PATH of the user's login shell, and the agent
// runs with that PATH.
TEST_F(LaunchMilestoneTest, AnAgentIsFoundOnAndRunsWithTheLoginShellsPath) {
  const fs::path bin = FakeClaude(/*stubborn_child=*/false);
  fs::create_directories(root_ / "home");
  std::ofstream(root_ / "home" / ".profile") << "PATH='" << bin.string() << "':\"$PATH\"\nexport PATH\n";
  DaemonProcessOptions options = Options("milestone-path", bin);
  options.env["PATH"] = "/usr/bin:/bin";
  DaemonProcess daemon(std::move(options));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'milestone-path'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  Launch(1, "agent-1");
  const std::optional<boost::json::object> launched = WaitForProcessedAck(1);
  ASSERT_TRUE(launched.has_value()) << daemon.Text();
  EXPECT_EQ(StringOr(*launched, "outcome_kind"), "launch_executed") << daemon.Text();
  ASSERT_TRUE(WaitUntil([&] { return AgentPid("agent-1") > 0; }, testing_support::kDaemonEventLimit)) << daemon.Text();
  std::string path;
  std::getline(std::ifstream(root_ / "agent-1.path"), path);
  EXPECT_TRUE(path.starts_with(bin.string() + ":")) << path;
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// An agent program that is a script, as a package manager's wrapper is,
// starts by its path (its "$0" finds the files beside it), and the daemon's
// own repository-selecting git variables never reach it.
TEST_F(LaunchMilestoneTest, AWrapperScriptStartsByItsPathWithoutTheDaemonsGitVariables) {
  const fs::path real = FakeClaude(/*stubborn_child=*/false);
  const fs::path bin = root_ / "bin-wrapper";
  fs::create_directories(bin / "lib");
  fs::rename(real / "claude", bin / "lib" / "claude-real");
  testing_support::FakeClaudeScript()
      .Line("if [ -n \"$DRAV_AGENT_ID\" ]; then echo \"$0\" > '" + root_.string() + "/argv0.tmp' && mv '" +
            root_.string() + "/argv0.tmp' '" + root_.string() + "/'\"$DRAV_AGENT_ID\".argv0; fi\n")
      .Line("exec \"$(dirname \"$0\")/lib/claude-real\" \"$@\"\n")
      .Install(bin);
  DaemonProcessOptions options = Options("milestone-wrapper", bin);
  const std::vector<std::string> git_variables = {
      "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_COMMON_DIR", "GIT_NAMESPACE", "GIT_CEILING_DIRECTORIES"};
  for (const std::string& name : git_variables) options.env[name] = (root_ / "elsewhere.git").string();
  DaemonProcess daemon(std::move(options));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'milestone-wrapper'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  Launch(1, "agent-1");
  const std::optional<boost::json::object> launched = WaitForProcessedAck(1);
  ASSERT_TRUE(launched.has_value()) << daemon.Text();
  EXPECT_EQ(StringOr(*launched, "outcome_kind"), "launch_executed") << daemon.Text();
  pid_t agent = 0;
  ASSERT_TRUE(WaitUntil([&] { return (agent = AgentPid("agent-1")) > 0; }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  std::string argv0;
  std::getline(std::ifstream(root_ / "agent-1.argv0"), argv0);
  EXPECT_EQ(argv0, (bin / "claude").string());
  std::ifstream environ_file("/proc/" + std::to_string(agent) + "/environ", std::ios::binary);
  const std::string environ_text((std::istreambuf_iterator<char>(environ_file)), {});
  ASSERT_FALSE(environ_text.empty());
  const std::string entries = std::string(1, '\0') + environ_text;
  for (const std::string& name : git_variables) {
    EXPECT_EQ(entries.find(std::string(1, '\0') + name + "="), std::string::npos) << name;
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A damaged machine identity is set aside with a warning, its bytes kept,
// and the daemon registers under the new one it stores.
TEST_F(LaunchMilestoneTest, ADamagedMachineIdentityIsSetAsideNotWrittenOver) {
  const fs::path config = root_ / "config";
  fs::create_directories(config);
  std::ofstream(config / "machine.json") << "{\"id\":";
  DaemonProcess daemon(Options("milestone-machine", FakeClaude(/*stubborn_child=*/false)));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'milestone-machine'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  EXPECT_NE(daemon.Text().find("The damaged machine identity at " + (config / "machine.json").string() +
                               " was set aside as "),
            std::string::npos)
      << daemon.Text();
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(config)) {
    if (entry.path().filename().string().starts_with("machine.json.corrupt-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  std::string kept;
  std::getline(std::ifstream(aside[0]), kept);
  EXPECT_EQ(kept, "{\"id\":");
  std::string stored;
  std::getline(std::ifstream(config / "machine.json"), stored);
  EXPECT_TRUE(stored.starts_with("{\"id\":\"")) << stored;
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// One daemon run: a launch that runs for real, a second launch refused at
// capacity, a numbered stop reported once, and a shutdown that ends the
// agent it still hosts and keeps it for resume at the next run.
// Over 2 s: a real daemon run through two launches, a stop and a shutdown.
TEST_F(LaunchMilestoneTest, ALaunchedAgentRunsIsRefusedAtCapacityStopsOnceAndEndsWithTheDaemon) {
  const fs::path bin = FakeClaude(/*stubborn_child=*/false);
  DaemonProcess daemon(Options("milestone-run", bin, {"--max-agents", "1"}));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'milestone-run'", testing_support::kDaemonConnectLimit)) << daemon.Text();
  // The vendor probes answer after the registration; this server lacks the
  // capabilities update, so what they found goes in a second registration,
  // which registers every hosted agent again. The launch waits for it.
  ASSERT_TRUE(daemon.WaitForLine("startup phase: vendors probed", testing_support::kDaemonEventLimit)) << daemon.Text();

  Launch(1, "agent-1");
  const std::optional<boost::json::object> launched = WaitForProcessedAck(1);
  ASSERT_TRUE(launched.has_value()) << daemon.Text();
  EXPECT_EQ(StringOr(*launched, "outcome_kind"), "launch_executed") << daemon.Text();
  ASSERT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) { return OutputOf(r, "agent-1").find(kGreeting) != std::string::npos; },
      testing_support::kDaemonEventLimit))
      << "the agent's output never reached the server\n"
      << daemon.Text();
  {
    const ServerRecords records = server_.Records();
    EXPECT_EQ(CountInvocations(records, "AgentRegisteredAcked", "agent-1"), 1u);
    bool sized = false;
    for (const auto& m : records.messages) {
      sized |= m.message.target == "SendTerminalDimensions" &&
               m.message.arguments == std::vector<std::string>{"\"agent-1\"", "120", "40"};
    }
    EXPECT_TRUE(sized);
    EXPECT_EQ(CountInvocations(records, "LaunchFailed"), 0u);
  }
  // The run's start is posted with the daemon's bearer.
  ASSERT_TRUE(WaitForRunEvents("AgentRunStarted", "agent-1")) << daemon.Text();
  {
    const RunEventPost started = server_.run_events().PostsOf("AgentRunStarted", "agent-1").front();
    EXPECT_EQ(started.method, "POST");
    const std::string bearer = started.Header("authorization");
    EXPECT_TRUE(bearer.starts_with("Bearer ")) << bearer;
    EXPECT_TRUE(server_.auth().BearerAccepted(bearer)) << "not a token the server minted";
    const boost::json::object body = boost::json::parse(started.body).as_object();
    EXPECT_EQ(body.at("data").as_object().at("vendor"), "claude");
  }
  // The pid record names the program by its start token.
  pid_t pid = 0;
  ASSERT_TRUE(WaitUntil([&] { return (pid = AgentPid("agent-1")) > 0; }, testing_support::kDaemonEventLimit));
  {
    const std::optional<AgentPidRecord> record = Records("milestone-run").Find("agent-1");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->pid, pid);
    EXPECT_EQ(record->start_identity, ProcessStartToken::ForPid(pid));
    EXPECT_EQ(record->daemon_id, HostedAgent::DaemonId("milestone-run"));
  }

  // One agent is the limit.
  Launch(2, "agent-2");
  const std::optional<boost::json::object> refused = WaitForProcessedAck(2);
  ASSERT_TRUE(refused.has_value()) << daemon.Text();
  EXPECT_EQ(StringOr(*refused, "outcome_kind"), "launch_rejected");
  EXPECT_EQ(StringOr(*refused, "rejection_reason"), "daemon_capacity");
  ASSERT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) { return CountInvocations(r, "LaunchFailed", "At max capacity (1 agents)") == 1; },
      testing_support::kDaemonEventLimit));
  EXPECT_EQ(AgentPid("agent-2"), 0);

  // A numbered stop ends it; its end is reported once.
  StopNumbered(3, "agent-1");
  const std::optional<boost::json::object> stopped = WaitForProcessedAck(3);
  ASSERT_TRUE(stopped.has_value()) << daemon.Text();
  EXPECT_EQ(StringOr(*stopped, "outcome_kind"), "stop_executed");
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }, testing_support::kDaemonEventLimit));
  ASSERT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) { return CountInvocations(r, "AgentUnregistered", "agent-1") >= 1; }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  ASSERT_TRUE(WaitForRunEvents("AgentRunStopped", "agent-1")) << daemon.Text();
  EXPECT_FALSE(Records("milestone-run").Exists("agent-1"));

  // Room again: the next agent runs until the daemon is told to stop, which
  // keeps it for the next run.
  Launch(4, "agent-3");
  const std::optional<boost::json::object> relaunched = WaitForProcessedAck(4);
  ASSERT_TRUE(relaunched.has_value()) << daemon.Text();
  EXPECT_EQ(StringOr(*relaunched, "outcome_kind"), "launch_executed") << daemon.Text();
  pid_t last = 0;
  ASSERT_TRUE(WaitUntil([&] { return (last = AgentPid("agent-3")) > 0; }, testing_support::kDaemonEventLimit));
  // The stop comes as soon as the program runs: its run start and first
  // output may still be on their way.
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  EXPECT_TRUE(WaitUntil([&] { return ::kill(last, 0) != 0; }, testing_support::kDaemonEventLimit));
  // The stopped agent's end was reported once, also after the settling of
  // the shutdown; the kept one's is not: its resume entry waits for the next
  // run.
  EXPECT_EQ(server_.run_events().PostsOf("AgentRunStopped", "agent-1").size(), 1u);
  EXPECT_EQ(server_.run_events().PostsOf("AgentRunStopped", "agent-3").size(), 0u);
  EXPECT_EQ(CountInvocations(server_.Records(), "EndAgentSession", "agent-1"), 1u);
  const ResumeLedgerStore ledger = ResumeLedgerStore::MainFor(DaemonStore((root_ / "daemons").string()),
                                                              "milestone-run", SystemClock(), SystemAtomicWriteCalls());
  EXPECT_FALSE(fs::exists(ledger.EntryPath("agent-1")));
  Result<std::optional<ResumeLedgerEntry>> kept = ResumeLedgerStore::ReadFile(ledger.EntryPath("agent-3"));
  ASSERT_TRUE(kept && *kept) << daemon.Text();
  EXPECT_EQ((*kept)->state, ResumeState::kResuming);
}

// The approval policy the agent is launched with reaches the server as a
// run event of the agent, once, with the user's document as it was read.
TEST_F(LaunchMilestoneTest, ALaunchUploadsItsPolicySnapshotAsARunEvent) {
  const std::string approvals = "version: 1\nrules:\n  - {match: {kind: shell, command: [ls]}, outcome: allow}\n";
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "approvals.yaml") << approvals;
  const fs::path bin = FakeClaude(/*stubborn_child=*/false);
  DaemonProcess daemon(Options("milestone-policy", bin));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'milestone-policy'", testing_support::kDaemonConnectLimit)) << daemon.Text();
  Launch(1, "agent-1");
  ASSERT_TRUE(WaitForRunEvents("PolicySnapshotUploadV1", "agent-1")) << daemon.Text();
  const RunEventPost upload = server_.run_events().PostsOf("PolicySnapshotUploadV1", "agent-1").front();
  const std::string prefix = R"({"event_type":"PolicySnapshotUploadV1","data":{"session_id":"agent-1","snapshot_id":")";
  ASSERT_EQ(upload.body.rfind(prefix, 0), 0u) << upload.body;
  const std::string id = upload.body.substr(prefix.size(), 64);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); })) << id;
  EXPECT_EQ(upload.body.substr(prefix.size() + 64),
            R"(","engine_version":"1","degraded":false,"degradations":[],"documents":[{"scope":"user",)"
            R"("source_path":)" +
                boost::json::serialize(boost::json::value((root_ / "config" / "approvals.yaml").string())) +
                R"(,"content":)" + boost::json::serialize(boost::json::value(approvals)) + "}]}}")
      << upload.body;
  EXPECT_TRUE(server_.auth().BearerAccepted(upload.Header("authorization")));
  ASSERT_TRUE(WaitForRunEvents("AgentRunStarted", "agent-1")) << daemon.Text();
  EXPECT_EQ(server_.run_events().PostsOf("PolicySnapshotUploadV1").size(), 1u);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// The run events of several agents are posted at once: the server holds
// its answers until four posts wait together, which posting one event at a
// time never reaches, and the posts held together are of different agents
// (an agent's next event waits for its earlier one). A post whose
// connection is cut unanswered is posted again before anything after it of
// the same agent.
TEST_F(LaunchMilestoneTest, SeveralAgentsRunEventsArePostedAtOnceEachAgentsInOrder) {
  constexpr int kAgents = 6;
  DaemonProcessOptions options =
      Options("milestone-run-events", FakeClaude(/*stubborn_child=*/false), {"--max-agents", std::to_string(kAgents)});
  options.env["DRAV_DEBUG_AGENT_HEARTBEAT_TICK_MS"] = "500";
  DaemonProcess daemon(std::move(options));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'milestone-run-events'",
                                 testing_support::kDaemonConnectLimit))
      << daemon.Text();
  server_.run_events().ScriptStatuses({test_server::kCutWithoutAnswer});
  for (int i = 1; i <= kAgents; ++i) Launch(i, "agent-" + std::to_string(i));
  for (int i = 1; i <= kAgents; ++i) {
    ASSERT_TRUE(WaitForRunEvents("AgentRunStarted", "agent-" + std::to_string(i))) << daemon.Text();
  }

  server_.run_events().hold().UntilWaiting(4);
  ASSERT_TRUE(WaitUntil([&] { return !server_.run_events().hold().ReleasedTogether().empty(); },
                        testing_support::kDaemonEventLimit))
      << "the server never had four run events waiting at once\n"
      << daemon.Text();
  std::vector<std::string> together = server_.run_events().hold().ReleasedTogether();
  EXPECT_EQ(together.size(), 4u);
  std::sort(together.begin(), together.end());
  EXPECT_EQ(std::adjacent_find(together.begin(), together.end()), together.end())
      << "two events of one agent were posted at once";

  const std::vector<RunEventPost> posts = server_.run_events().Posts();
  ASSERT_FALSE(posts.empty());
  const RunEventPost cut = posts.front();
  EXPECT_EQ(cut.status, test_server::kCutWithoutAnswer);
  std::vector<RunEventPost> after_cut;
  for (size_t i = 1; i < posts.size(); ++i) {
    if (posts[i].agent_id == cut.agent_id) after_cut.push_back(posts[i]);
  }
  ASSERT_FALSE(after_cut.empty()) << "the cut post was not posted again";
  EXPECT_EQ(after_cut.front().body, cut.body);
  EXPECT_EQ(after_cut.front().status, 200);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A server without the discovery route (404) needs no sign-in, and is
// asked so once, not again before each of an agent's run events. The server
// holds its answer until two questions wait (or alone for two seconds), so
// callers that need a credential at once all meet the one question.
TEST_F(LaunchMilestoneTest, AServerWithoutDiscoveryIsAskedOnceForAllOfAnAgentsRunEvents) {
  server_.auth().SetDiscovery({.status = 404});
  server_.auth().discovery_hold().UntilWaiting(2);
  server_.auth().RequireKnownBearer(false);
  DaemonProcessOptions options = Options("milestone-no-discovery", FakeClaude(/*stubborn_child=*/false));
  options.env.erase("DRAV_CLIENT_ID");
  options.env.erase("DRAV_CLIENT_SECRET");
  DaemonProcess daemon(std::move(options));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'milestone-no-discovery'",
                                 testing_support::kDaemonConnectLimit))
      << daemon.Text();
  Launch(1, "agent-1");
  ASSERT_TRUE(WaitForRunEvents("AgentRunStarted", "agent-1")) << daemon.Text();
  StopNumbered(2, "agent-1");
  ASSERT_TRUE(WaitForRunEvents("AgentRunStopped", "agent-1")) << daemon.Text();
  EXPECT_EQ(server_.run_events().PostsOf("AgentRunStarted", "agent-1").front().Header("authorization"), "");
  EXPECT_EQ(server_.auth().Count(test_server::kDiscoveryPath), 1u);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A stop signal that meets a launch whose registration the server has not
// answered yet: the daemon still exits cleanly, the program with it, and no
// run was started for it.
TEST_F(LaunchMilestoneTest, AStopSignalWhileTheServerHoldsTheRegistrationEndsTheDaemonAndTheAgent) {
  server_.AnswerInvocations("AgentRegisteredAcked",
                            [](const signalr::HubMessage&) { return std::optional<test_server::InvocationAnswer>(); });
  const fs::path bin = FakeClaude(/*stubborn_child=*/false);
  DaemonProcess daemon(Options("milestone-held", bin));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'milestone-held'", testing_support::kDaemonConnectLimit)) << daemon.Text();
  Launch(1, "agent-1");
  ASSERT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) { return CountInvocations(r, "AgentRegisteredAcked", "agent-1") == 1; },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  pid_t pid = 0;
  ASSERT_TRUE(WaitUntil([&] { return (pid = AgentPid("agent-1")) > 0; }, testing_support::kDaemonEventLimit));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }, testing_support::kDaemonEventLimit));
  EXPECT_FALSE(Records("milestone-held").Exists("agent-1"));
  EXPECT_TRUE(server_.run_events().PostsOf("AgentRunStarted", "agent-1").empty());
}

// A daemon killed outright leaves its agent's process tree behind (a
// descendant that ignores SIGTERM); the next run under the same name ends
// it by its markers, clears an older run's record whose pid now belongs to
// an unrelated process without touching that process, and resumes the agent
// from the resume entry its launch wrote (the test kills the first daemon
// once that entry is there).
// Over 2 s: two real daemon runs, the second sweeping what the first left.
TEST_F(LaunchMilestoneTest, TheNextRunEndsWhatAKilledDaemonLeftAndSparesAnUnrelatedProcess) {
  const std::string name = "milestone-restart";
  const fs::path bin = FakeClaude(/*stubborn_child=*/true);
  pid_t child = 0;
  pid_t leader = 0;
  {
    DaemonProcess daemon(Options(name, bin));
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'milestone-restart'", testing_support::kDaemonConnectLimit))
        << daemon.Text();
    Launch(1, "agent-1");
    const std::optional<boost::json::object> launched = WaitForProcessedAck(1);
    ASSERT_TRUE(launched.has_value()) << daemon.Text();
    ASSERT_EQ(StringOr(*launched, "outcome_kind"), "launch_executed") << daemon.Text();
    ASSERT_TRUE(WaitUntil([&] { return (child = AgentPid("agent-1", ".child")) > 0; }, testing_support::kDaemonEventLimit));
    ASSERT_TRUE(WaitUntil([&] { return Records(name).Exists("agent-1"); }, testing_support::kDaemonEventLimit));
    const ResumeLedgerStore ledger = ResumeLedgerStore::MainFor(DaemonStore((root_ / "daemons").string()), name,
                                                                SystemClock(), SystemAtomicWriteCalls());
    ASSERT_TRUE(WaitUntil(
        [&] {
          Result<std::optional<ResumeLedgerEntry>> entry = ResumeLedgerStore::ReadFile(ledger.EntryPath("agent-1"));
          return entry && *entry;
        },
        testing_support::kDaemonEventLimit))
        << daemon.Text();
    leader = AgentPid("agent-1");
    daemon.Signal(SIGKILL);
    ASSERT_TRUE(daemon.WaitForExit(testing_support::kDaemonEventLimit).has_value());
  }
  const std::string token = ProcessStartToken::ForPid(child).value_or("");
  ASSERT_FALSE(token.empty()) << "the descendant ended with its daemon";
  leftovers_.emplace_back(child, token);

  // An older run's record naming a live process by another start token: the
  // pid was reused by something that is not an agent.
  testing_support::OrphanProcess unrelated(root_ / "unrelated.pid", {});
  ASSERT_TRUE(Records(name)
                  .Write({.agent_id = "agent-0",
                          .pid = unrelated.pid(),
                          .start_identity = unrelated.token() + "0",
                          .identity_kind = PidIdentityKind::kPresent,
                          .kind = "Default",
                          .vendor = "claude",
                          .daemon_id = HostedAgent::DaemonId(name),
                          .daemon_epoch = "an-older-epoch"})
                  .has_value());

  DaemonProcess restarted(Options(name, bin));
  EXPECT_TRUE(WaitUntil([&] { return ProcessStartToken::Matches(child, token) != true; }, 90s)) << restarted.Text();
  EXPECT_TRUE(WaitUntil([&] { return !Records(name).Exists("agent-0"); }, testing_support::kDaemonEventLimit)) << restarted.Text();
  ASSERT_TRUE(restarted.WaitForLine("Connected and registered as 'milestone-restart'", testing_support::kDaemonConnectLimit))
      << restarted.Text();
  // The agent resumes as a new program (with a stubborn descendant of its
  // own), which its record names.
  pid_t resumed = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        resumed = AgentPid("agent-1");
        const std::optional<AgentPidRecord> record = Records(name).Find("agent-1");
        return resumed != leader && record && record->pid == resumed;
      },
      testing_support::kDaemonEventLimit))
      << restarted.Text();
  if (const pid_t again = AgentPid("agent-1", ".child"); again != child) {
    leftovers_.emplace_back(again, ProcessStartToken::ForPid(again).value_or(""));
  }
  EXPECT_TRUE(unrelated.Running());
  restarted.Signal(SIGTERM);
  EXPECT_EQ(restarted.WaitForExit(testing_support::kDaemonEventLimit), 0) << restarted.Text();
  EXPECT_TRUE(unrelated.Running());
}

// The test server binary's demo: once the daemon registers it launches the
// demo agent in the repository it was given and prints the agent's output
// and run events on its standard error.
// Over 2 s on a loaded machine: the real daemon and test server binaries.
TEST_F(LaunchMilestoneTest, TheTestServersDemoLaunchShowsTheAgentsOutput) {
  server_.Stop();
  const fs::path bin = FakeClaude(/*stubborn_child=*/false);
  const fs::path port_file = root_ / "server.port";
  DaemonProcess demo_server(testing_support::DemoServerOptions(DRAV_TEST_SERVER_BINARY, port_file, "claude", repo_));
  const std::string port = testing_support::ListeningPort(demo_server, port_file);
  ASSERT_FALSE(port.empty()) << demo_server.Text();

  DaemonProcessOptions options = Options("milestone-demo", bin);
  options.env["DRAV_URL"] = "http://127.0.0.1:" + port;
  options.env.erase("DRAV_CLIENT_ID");
  options.env.erase("DRAV_CLIENT_SECRET");
  DaemonProcess daemon(options);
  const std::string agent = test_server::DemoAgentId("claude");
  EXPECT_TRUE(demo_server.WaitForLine(kGreeting, testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << demo_server.Text() << "\n"
      << daemon.Text();
  EXPECT_TRUE(demo_server.WaitForLine("run event POST /api/agent-runs/" + agent + "/events AgentRunStarted -> 200",
                                      testing_support::kDaemonEventLimit))
      << demo_server.Text();
  EXPECT_TRUE(fs::exists(root_ / (agent + ".pid")));

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  demo_server.Signal(SIGTERM);
  EXPECT_EQ(demo_server.WaitForExit(testing_support::kDaemonEventLimit), 0) << demo_server.Text();
}

}  // namespace
}  // namespace drav
