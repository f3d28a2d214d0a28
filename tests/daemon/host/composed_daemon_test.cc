// What the composed daemon does with its collaborators, seen from outside:
// the built binary against the loopback test server, driven by the server's
// commands and by drav-ctl. Claude Code is the demo agent named by
// DRAV_CLAUDE_PATH, with no `claude` on the daemon's PATH. The local status
// lists a running agent and the daemon's busy flag; a borrowed launch that
// asks for its own permission mode, and a launch under an unreadable
// profile, are refused with their texts and start nothing; a disabled
// session leaves its owner-only marker; a local stop ends a leftover agent
// through its pid record; the demo agent's slash commands reach the server
// and the local AgentCommands request, and again after a reconnect; a
// `claude` first on PATH is started by the slash-command probe as Claude Code
// expects and its commands reach the server; the hello offers the recording
// requests only when the daemon records.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/agent_pid_record.h"
#include "core/harness/hosted_agent.h"
#include "core/logging/log.h"
#include "core/process/process_identity.h"
#include "core/process/process_runner.h"
#include "core/store/agent_process_stores.h"
#include "daemon/orchestrator/launch/launch_repo_checks.h"
#include "tests/support/binary_paths.h"
#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/debug_ticks.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/orphan_process.h"
#include "tests/support/processed_ack.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using signalr::MessageType;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::WaitUntil;

const fs::path kSourceDir = DRAV_SOURCE_DIR;

// The reasons of the LaunchFailed reports the server received for `agent_id`.
std::vector<std::string> LaunchFailures(const ServerRecords& records, std::string_view agent_id) {
  std::vector<std::string> reasons;
  for (const auto& m : records.messages) {
    if (m.message.type != MessageType::kInvocation || m.message.target != "LaunchFailed") continue;
    const boost::json::object report = boost::json::parse(m.message.arguments.at(0)).as_object();
    if (report.at("agent_id").as_string() != agent_id) continue;
    reasons.emplace_back(report.at("reason").as_string());
  }
  return reasons;
}

// The arguments of each invocation of `method` the server received.
std::vector<std::string> Invocations(const ServerRecords& records, std::string_view method) {
  std::vector<std::string> arguments;
  for (const auto& m : records.messages) {
    if (m.message.type == MessageType::kInvocation && m.message.target == method) {
      arguments.push_back(m.message.arguments.empty() ? std::string() : m.message.arguments.at(0));
    }
  }
  return arguments;
}

// The reasons of the EndAgentSession invocations the server received.
std::vector<std::string> EndReasons(const ServerRecords& records) {
  std::vector<std::string> reasons;
  for (const auto& m : records.messages) {
    if (m.message.type != MessageType::kInvocation || m.message.target != "EndAgentSession") continue;
    if (m.message.arguments.size() < 2) continue;
    reasons.emplace_back(boost::json::parse(m.message.arguments.at(1)).as_string());
  }
  return reasons;
}

using testing_support::ProcessedAck;

// The processed acknowledgement's outcome kind of `seq`, or none.
std::optional<std::string> ProcessedOutcome(const ServerRecords& records, int64_t seq) {
  const std::optional<boost::json::object> ack = ProcessedAck(records, seq);
  if (!ack) return std::nullopt;
  const boost::json::value* kind = ack->if_contains("outcome_kind");
  return kind && kind->is_string() ? std::string(kind->as_string()) : std::string("-");
}

// The "session_id" member of the processed acknowledgement of `seq`: only a
// launch that ran names a session; every other outcome writes null.
boost::json::value AckedSession(const ServerRecords& records, int64_t seq) {
  const std::optional<boost::json::object> ack = ProcessedAck(records, seq);
  const boost::json::value* session = ack ? ack->if_contains("session_id") : nullptr;
  return session != nullptr ? *session : boost::json::value("<absent>");
}

class ComposedDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    repo_ = sandbox_.InitRepo("repo");
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-composed", "secret-composed");
    registered_.emplace(server_);
  }

  // The daemon, registered with the server. Its PATH holds the system's
  // programs only: Claude Code is the demo agent DRAV_CLAUDE_PATH names.
  // `extra` adds to (or replaces in) the daemon's environment.
  std::unique_ptr<DaemonProcess> StartDaemon(const std::string& name,
                                             fs::path program = kSourceDir / "tools/demo/local_agent.sh",
                                             const std::map<std::string, std::optional<std::string>>& extra = {}) {
    name_ = name;
    EXPECT_FALSE(fs::exists("/usr/bin/claude") || fs::exists("/bin/claude"));
    std::map<std::string, std::optional<std::string>> env = {
        {"DRAV_URL", server_.base_url()},
        {"DRAV_CLIENT_ID", "machine-composed"},
        {"DRAV_CLIENT_SECRET", "secret-composed"},
        {"DRAV_CLAUDE_PATH", program.string()},
        {"CLAUDE_CONFIG_DIR", (root_ / "claude-home").string()},
        {"PATH", "/usr/bin:/bin"}};
    for (const auto& [key, value] : extra) env[key] = value;
    auto daemon = std::make_unique<DaemonProcess>(testing_support::DaemonProcessOptions{
        .args = {"--name", name},
        .env = testing_support::IsolatedDaemonEnvironment(root_, env),
        .new_session = true});
    EXPECT_TRUE(daemon->WaitForLine("Connected and registered as '" + name + "'", testing_support::kDaemonConnectLimit)) << daemon->Text();
    return daemon;
  }

  std::string Epoch() const { return registered_->Epoch(); }

  // A numbered launch of a borrowed Claude Code agent in the repository;
  // `permission_mode` is asked for when given.
  void Launch(int64_t seq, const std::string& agent_id, std::optional<std::string> permission_mode = std::nullopt) {
    boost::json::object command = boost::json::parse(test_server::BorrowedLaunchCommand(
                                                         {.agent_id = agent_id,
                                                          .epoch = Epoch(),
                                                          .seq = seq,
                                                          .command_id = "cmd-" + std::to_string(seq),
                                                          .prompt = "say hello",
                                                          .vendor = "claude",
                                                          .repo = repo_.string()}))
                                      .as_object();
    if (permission_mode) command["permission_mode"] = *permission_mode;
    server_.InvokeClient("LaunchAgent", {boost::json::serialize(command)});
  }

  std::optional<std::string> WaitForOutcome(int64_t seq) {
    std::optional<std::string> outcome;
    server_.WaitFor([&](const ServerRecords& r) { return (outcome = ProcessedOutcome(r, seq)).has_value(); },
                    testing_support::kDaemonEventLimit);
    return outcome;
  }

  // A Claude Code stand-in that writes its session's transcript where
  // Claude Code does (the session id the launch pinned, in the project
  // directory of its working directory) and notes the session id.
  // `title_run` is what it prints for a headless (`-p`) run. Every headless
  // run appends its arguments to "title-run.args" in one write, one a line,
  // then a "--stdin" line, what a JSON run read on its standard input and
  // an "--end" line: the start-up's probes run the same program beside the
  // title run, in either order. It answers `--version` and `--help` as
  // Claude Code does, touching no file. Every run but the launch (the run
  // with `--session-id`) starts only once the launch has noted its session:
  // the start-up's probes, which no longer hold the registration, then end
  // after the launch, the order in which a probe taken for the launch would
  // overwrite its session.
  fs::path TranscriptAgent(std::string_view title_run = "") {
    const fs::path program = root_ / "transcript-agent";
    const std::string sessions = (root_ / "sessions").string();
    {
      std::ofstream script(program);
      script << "#!/bin/sh\n"
             << "case \" $* \" in *' --session-id '*) ;; *)\n"
             << "  waited=0\n"
             << "  while [ ! -s '" << sessions << "' ] && [ $waited -lt 1200 ]; do\n"
             << "    sleep 0.05; waited=$((waited + 1))\n"
             << "  done;;\n"
             << "esac\n"
             << "case \"$1\" in\n"
             << "  --version) echo '2.1.0 (Claude Code)'; exit 0;;\n"
             << "  --help|-h) echo 'Usage: claude [options] [command] [prompt]'; exit 0;;\n"
             << "esac\n"
             << "if [ \"$1\" = -p ]; then\n"
             << "  run=$(mktemp)\n"
             << "  { printf '%s\\n' \"$@\" --stdin\n"
             << "    case \" $* \" in *' --output-format json '*) cat;; esac\n"
             << "    printf '\\n--end\\n'; } > \"$run\"\n"
             << "  cat \"$run\" >> '" << (root_ / "title-run.args").string() << "' && rm \"$run\"\n"
             << "  printf '%s' '" << title_run << "'\n"
             << "  exit 0\n"
             << "fi\n"
             << "session=''\n"
             << "while [ $# -gt 0 ]; do [ \"$1\" = --session-id ] && session=\"$2\"; shift; done\n"
             << "echo \"$session\" > '" << (root_ / "session").string() << "'\n"
             << "echo \"$session\" >> '" << sessions << "'\n"
             << "dir=\"$CLAUDE_CONFIG_DIR/projects/$(pwd -P | sed 's#[/.:]#-#g')\"\n"
             << "mkdir -p \"$dir\"\n"
             << "printf '{\"type\":\"user\",\"cwd\":\"%s\"}\\n' \"$(pwd -P)\" > \"$dir/$session.jsonl\"\n"
             << "echo ready\n"
             << "while IFS= read -r line; do case \"$line\" in */exit*) exit 0;; esac; done\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }

  // The session ids the transcript agents were started with, once there
  // are `count` of them.
  std::vector<std::string> PinnedSessions(size_t count) {
    std::vector<std::string> sessions;
    WaitUntil(
        [&] {
          sessions.clear();
          std::ifstream in(root_ / "sessions");
          for (std::string line; std::getline(in, line);) {
            if (!line.empty()) sessions.push_back(line);
          }
          return sessions.size() >= count;
        },
        testing_support::kDaemonEventLimit);
    return sessions;
  }

  // The session id the transcript agent was started with, read once the
  // start-up's probes of the same program have ended, so that what they
  // leave is read too.
  std::string PinnedSession(DaemonProcess& daemon) {
    EXPECT_TRUE(daemon.WaitForLine("startup phase: vendors probed", testing_support::kDaemonEventLimit))
        << daemon.Text();
    std::string session;
    WaitUntil(
        [&] {
          std::ifstream in(root_ / "session");
          return static_cast<bool>(std::getline(in, session)) && !session.empty();
        },
        testing_support::kDaemonEventLimit);
    return session;
  }

  std::string Socket() const { return (root_ / "daemons" / (name_ + ".sock")).string(); }

  // drav-ctl's standard output for `args` after the socket; it exits 1 on
  // an Error reply.
  std::string Ctl(std::vector<std::string> args, int exit_code = 0) {
    args.insert(args.begin(), Socket());
    RunOptions options;
    options.timeout = 60s;
    auto result = ProcessRunner().Run(DRAV_CTL_BINARY, std::move(args), SystemClock(), options);
    EXPECT_TRUE(result) << result.error().message;
    if (!result) return {};
    EXPECT_EQ(result->exit_code, exit_code) << result->stdout_text << result->stderr_text;
    return result->stdout_text;
  }

  // The one status item of `drav-ctl status`, read.
  boost::json::object Status() {
    const std::string text = Ctl({"status"});
    const size_t body = text.find('{');
    if (body == std::string::npos) return {};
    boost::system::error_code error;
    boost::json::value value = boost::json::parse(std::string_view(text).substr(body), error);
    return !error && value.is_object() ? value.as_object() : boost::json::object{};
  }

  AgentPidRecordStore Records() const {
    return AgentPidRecordStore(Logger("test"), (root_ / "daemons" / name_ / "agents").string());
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  test_server::TestHubServer server_;
  std::optional<test_server::RegisteredDaemon> registered_;
  std::string name_;
};

// A server launch runs the configured program, and the local status shows
// the agent while it runs, where it works, the daemon's busy flag and the
// (empty) headless vendors.
TEST_F(ComposedDaemonTest, StatusListsTheRunningAgentLaunchedFromTheConfiguredProgram) {
  auto daemon = StartDaemon("composed-status");
  Launch(1, "agent-1");
  ASSERT_EQ(WaitForOutcome(1), "launch_executed") << daemon->Text();

  boost::json::object status;
  ASSERT_TRUE(WaitUntil(
      [&] {
        status = Status();
        const boost::json::value* agents = status.if_contains("agents");
        return agents && agents->is_array() && agents->as_array().size() == 1 &&
               agents->as_array()[0].as_object().at("status") == "Running";
      },
      testing_support::kDaemonEventLimit))
      << boost::json::serialize(status) << "\n" << daemon->Text();
  const boost::json::object& row = status.at("agents").as_array()[0].as_object();
  EXPECT_EQ(row.at("id"), "agent-1");
  EXPECT_EQ(row.at("vendor"), "claude");
  EXPECT_EQ(row.at("work_location"), "borrowed");
  EXPECT_EQ(row.at("borrowed_from"), boost::json::value(fs::canonical(repo_).string()));
  const boost::json::object& info = status.at("daemon").as_object();
  EXPECT_EQ(info.at("active_agents"), 1);
  EXPECT_EQ(status.at("busy"), true) << boost::json::serialize(status);
  // Headless prompts run on the vendors whose program is here: the
  // configured Claude Code program only.
  EXPECT_EQ(info.at("headless_vendors"), (boost::json::array{"claude"})) << boost::json::serialize(info);
  // The agent's child carries the markers by which a later daemon knows it
  // as this daemon's agent, the same as its pid record.
  const std::optional<AgentPidRecord> record = Records().Find("agent-1");
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->daemon_id.empty() || record->daemon_epoch.empty());
  EXPECT_EQ(ProcessIdentity::ReadAgentEnv(record->pid, kAgentIdMarker), "agent-1");
  EXPECT_EQ(ProcessIdentity::ReadAgentEnv(record->pid, kDaemonIdMarker), record->daemon_id);
  EXPECT_EQ(ProcessIdentity::ReadAgentEnv(record->pid, kDaemonEpochMarker), record->daemon_epoch);

  // The server's numbered stop: its acknowledgement names no session.
  boost::json::object stop{{"agent_id", "agent-1"}, {"epoch", Epoch()}, {"seq", 2}, {"command_id", "cmd-2"}};
  server_.InvokeClient("StopAgentV2", {boost::json::serialize(stop)});
  ASSERT_EQ(WaitForOutcome(2), "stop_executed") << daemon->Text();
  const boost::json::value stopped = AckedSession(server_.Records(), 2);
  EXPECT_TRUE(stopped.is_null()) << boost::json::serialize(stopped);
  // The session's end carries the reason the stop gave the agent.
  std::vector<std::string> ended;
  ASSERT_TRUE(server_.WaitFor(
      [&](const ServerRecords& r) { return !(ended = Invocations(r, "EndAgentSession")).empty(); },
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_EQ(ended, std::vector<std::string>{R"("agent-1")"});
  EXPECT_EQ(EndReasons(server_.Records()), std::vector<std::string>{"agent_stopped"});

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// The request-level refusals and the capture scope refuse before anything
// starts: the server hears the reason, the acknowledgement says rejected,
// and no agent or pid record appears.
TEST_F(ComposedDaemonTest, RefusedLaunchesReportTheirReasonAndStartNothing) {
  auto daemon = StartDaemon("composed-refusals");

  Launch(1, "agent-bypass", "bypassPermissions");
  ASSERT_EQ(WaitForOutcome(1), "launch_rejected") << daemon->Text();
  EXPECT_EQ(LaunchFailures(server_.Records(), "agent-bypass"),
            std::vector<std::string>{"permission_mode_not_overridable: a borrowed launch runs in the requester's "
                                     "real checkout, so a permission mode does not apply."});

  // config.json is read afresh at each launch: a broken one refuses.
  {
    std::ofstream broken(root_ / "config" / "config.json", std::ios::trunc);
    broken << "{ not json";
  }
  Launch(2, "agent-unscoped");
  ASSERT_EQ(WaitForOutcome(2), "launch_rejected") << daemon->Text();
  EXPECT_EQ(LaunchFailures(server_.Records(), "agent-unscoped"),
            std::vector<std::string>{std::string(LaunchRepoChecks::kUnreadableScopeRefusal)});
  // A refused launch names no session: null, not "".
  for (const int64_t seq : {1, 2}) {
    const boost::json::value session = AckedSession(server_.Records(), seq);
    EXPECT_TRUE(session.is_null()) << seq << ": " << boost::json::serialize(session);
  }

  EXPECT_EQ(Status().at("agents"), boost::json::array());
  EXPECT_FALSE(Records().Exists("agent-bypass"));
  EXPECT_FALSE(Records().Exists("agent-unscoped"));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// DisableSession writes the person's marker, owner-only; a marker that
// cannot be written is answered as such.
TEST_F(ComposedDaemonTest, DisableSessionWritesAnOwnerOnlyMarkerAndReportsAFailedOne) {
  auto daemon = StartDaemon("composed-disable");
  const std::string session = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string ack = Ctl({"DisableSession", session});
  EXPECT_NE(ack.find(R"("mark_failed":false)"), std::string::npos) << ack;
  const fs::path marker = root_ / "config" / "disabled" / session;
  struct stat info{};
  ASSERT_EQ(::stat(marker.c_str(), &info), 0) << "no marker at " << marker;
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A file where the markers' directory belongs.
  fs::remove_all(root_ / "config" / "disabled");
  std::ofstream(root_ / "config" / "disabled") << "in the way";
  const std::string failed = Ctl({"DisableSession", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"});
  EXPECT_NE(failed.find(R"("mark_failed":true)"), std::string::npos) << failed;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// The local control's hello offers the recording requests only when the
// daemon records hosted Claude Code sessions (DRAV_DAEMON_RECORDING).
TEST_F(ComposedDaemonTest, TheHelloOffersRecordingOnlyWhenTheDaemonRecords) {
  for (const bool records : {false, true}) {
    SCOPED_TRACE(records ? "recording" : "not recording");
    auto daemon = StartDaemon(records ? "composed-records" : "composed-plain", kSourceDir / "tools/demo/local_agent.sh",
                              {{"DRAV_DAEMON_RECORDING", records ? std::optional<std::string>("1") : std::nullopt}});
    const std::string hello = Ctl({"hello"});
    EXPECT_NE(hello.find("\"recording-disable/1\""), std::string::npos) << hello;
    EXPECT_EQ(hello.find("\"recording/1\"") != std::string::npos, records) << hello;
    EXPECT_EQ(hello.find("\"recording-terminal/1\"") != std::string::npos, records) << hello;
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
  }
}

// An agent this daemon no longer hosts, known only by its pid record, is
// stopped through that record instead of being answered "missing".
TEST_F(ComposedDaemonTest, ALocalStopEndsALeftoverAgentThroughItsPidRecord) {
  auto daemon = StartDaemon("composed-leftover");
  testing_support::OrphanProcess leftover(root_ / "leftover.pid", {});
  // Written under this run's epoch, so the orphan sweep leaves it to the stop.
  ASSERT_TRUE(Records()
                  .Write({.agent_id = "agent-left",
                          .pid = leftover.pid(),
                          .start_identity = leftover.token(),
                          .identity_kind = PidIdentityKind::kPresent,
                          .kind = "Default",
                          .vendor = "claude",
                          .daemon_id = HostedAgent::DaemonId(name_),
                          .daemon_epoch = Epoch()})
                  .has_value());
  const std::string stopped = Ctl({"Stop", "agent-left"});
  EXPECT_NE(stopped.find("agent-left\tstopped"), std::string::npos) << stopped << "\n" << daemon->Text();
  EXPECT_TRUE(WaitUntil([&] { return !leftover.Running(); }, testing_support::kDaemonEventLimit));
  EXPECT_FALSE(Records().Exists("agent-left"));
  EXPECT_NE(Ctl({"Stop", "agent-left"}, 1).find("agent-left"), std::string::npos);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// Claude Code's slash commands, learned by the command probe from the
// configured program (the demo agent answers it as Claude Code does), are
// reported to the server, answered to AgentCommands, and reported again when
// the agent is registered on a new connection.
TEST_F(ComposedDaemonTest, TheDemoAgentsSlashCommandsReachTheServerAndAgentCommands) {
  auto daemon = StartDaemon("composed-commands");
  Launch(1, "agent-1");
  ASSERT_EQ(WaitForOutcome(1), "launch_executed") << daemon->Text();

  ASSERT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) { return !Invocations(r, "ReportAgentCommands").empty(); }, testing_support::kDaemonEventLimit))
      << daemon->Text();
  const boost::json::object report =
      boost::json::parse(Invocations(server_.Records(), "ReportAgentCommands").at(0)).as_object();
  EXPECT_EQ(report.at("agent_id"), "agent-1");
  const boost::json::array& reported = report.at("commands").as_array();
  ASSERT_EQ(reported.size(), 2u) << boost::json::serialize(report);
  EXPECT_EQ(reported[0].as_object().at("name"), "demo-review");

  const std::string answer = Ctl({"AgentCommands", "agent-1"});
  const size_t body = answer.find('[');
  ASSERT_NE(body, std::string::npos) << answer;
  const boost::json::array commands = boost::json::parse(std::string_view(answer).substr(body)).as_array();
  ASSERT_EQ(commands.size(), 2u) << answer;
  EXPECT_EQ(commands[0].as_object().at("name"), "demo-review");
  EXPECT_EQ(commands[0].as_object().at("description"), "Review the demo changes");
  EXPECT_EQ(commands[0].as_object().at("argument_hint"), "[path]");
  EXPECT_EQ(commands[1].as_object().at("name"), "demo-echo");
  // A blank hint is no hint.
  const boost::json::value* hint = commands[1].as_object().if_contains("argument_hint");
  EXPECT_TRUE(hint == nullptr || hint->is_null()) << answer;
  EXPECT_NE(Ctl({"AgentCommands", "agent-unknown"}).find("[]"), std::string::npos);

  // A new connection registers the agent again, with its commands.
  server_.DropConnections();
  EXPECT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) { return Invocations(r, "ReportAgentCommands").size() >= 2; }, testing_support::kDaemonEventLimit))
      << daemon->Text();

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// A `claude` found first on the daemon's PATH (the configured program is the
// bare name) answers the slash-command probe: it is started headless with no
// MCP server, outside the tool's own hooks and outside any Claude Code
// session the daemon was started from, reads exactly the initialize request
// and then the end of its input, and the two commands it answers reach the
// server with their names, descriptions and argument hints.
TEST_F(ComposedDaemonTest, AClaudeFirstOnPathAnswersTheSlashCommandProbe) {
  const fs::path probe = root_ / "probe";
  fs::create_directories(probe);
  const fs::path bin =
      testing_support::FakeClaudeScript()
          .Line("if [ \"$1\" = -p ]; then\n")
          .Line("  for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (probe / "argv").string() + "'\n")
          .Line(
              "  printf '%s|%s|%s\\n' \"${DRAV_SKIP-unset}\" \"${CLAUDECODE-unset}\" "
              "\"${CLAUDE_CODE_ENTRYPOINT-unset}\" > '" +
              (probe / "env").string() + "'\n")
          .Line("  cat > '" + (probe / "stdin").string() + "'\n")
          .Line("  echo '{\"type\":\"system\",\"subtype\":\"init\"}'\n")
          .Line(
              "  echo '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"response\":"
              "{\"commands\":[{\"name\":\"path-review\",\"description\":\"Review from PATH\","
              "\"argumentHint\":\"[file]\"},{\"name\":\"path-plan\",\"description\":\"Plan the work\","
              "\"argumentHint\":\"<goal>\"}]}}}'\n")
          .Line("  exit 0\n")
          .Line("fi\n")
          .Line("exec /bin/sh '" + (kSourceDir / "tools/demo/local_agent.sh").string() + "' \"$@\"\n")
          .Install(root_ / "bin");
  auto daemon = StartDaemon("composed-path-probe", "claude",
                            {{"PATH", bin.string() + ":/usr/bin:/bin"},
                             {"CLAUDECODE", "1"},
                             {"CLAUDE_CODE_ENTRYPOINT", "cli"}});
  Launch(1, "agent-1");
  ASSERT_EQ(WaitForOutcome(1), "launch_executed") << daemon->Text();
  ASSERT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) { return !Invocations(r, "ReportAgentCommands").empty(); },
      testing_support::kDaemonEventLimit))
      << daemon->Text();

  const boost::json::object report =
      boost::json::parse(Invocations(server_.Records(), "ReportAgentCommands").at(0)).as_object();
  EXPECT_EQ(report.at("agent_id"), "agent-1");
  const boost::json::array& reported = report.at("commands").as_array();
  ASSERT_EQ(reported.size(), 2u) << boost::json::serialize(report);
  const std::vector<std::array<const char*, 3>> expected = {{"path-review", "Review from PATH", "[file]"},
                                                            {"path-plan", "Plan the work", "<goal>"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const boost::json::object& command = reported[i].as_object();
    EXPECT_EQ(command.at("name"), expected[i][0]);
    EXPECT_EQ(command.at("description"), expected[i][1]);
    EXPECT_EQ(command.at("argument_hint"), expected[i][2]) << boost::json::serialize(command);
  }

  const auto read = [&](const char* name) {
    std::stringstream text;
    text << std::ifstream(probe / name).rdbuf();
    return text.str();
  };
  EXPECT_EQ(read("argv"),
            "-p\n--input-format\nstream-json\n--output-format\nstream-json\n--verbose\n--strict-mcp-config\n"
            "--mcp-config\n{\"mcpServers\":{}}\n");
  EXPECT_EQ(read("env"), "1|unset|unset\n");
  EXPECT_EQ(read("stdin"),
            "{\"type\":\"control_request\",\"request_id\":\"drav-command-probe\",\"request\":"
            "{\"subtype\":\"initialize\"}}\n");

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// The agent's session is found from the transcript its program writes
// (Claude Code's layout: <config home>/projects/<hashed cwd>/<session>.jsonl,
// for the session id the launch pinned): the server gets a run heartbeat
// carrying it, and AgentSession answers it.
TEST_F(ComposedDaemonTest, TheSessionOfATranscriptFileReachesTheHeartbeat) {
  auto daemon = StartDaemon("composed-session", TranscriptAgent());
  Launch(1, "agent-1");
  ASSERT_EQ(WaitForOutcome(1), "launch_executed") << daemon->Text();
  const std::string session = PinnedSession(*daemon);
  ASSERT_FALSE(session.empty());

  auto heartbeat_carries_session = [&] {
    for (const auto& post : server_.run_events().PostsOf("AgentRunHeartbeat", "agent-1")) {
      if (post.body.find(session) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(heartbeat_carries_session, testing_support::kDaemonEventLimit)) << daemon->Text();
  EXPECT_NE(Ctl({"AgentSession", "agent-1"}).find(session), std::string::npos);
  // Its output streams to the server through its terminal mirror, so a
  // person disabling the session hears that the agent is live.
  const std::string disabled = Ctl({"DisableSession", session});
  EXPECT_NE(disabled.find(R"("agent_live":true)"), std::string::npos) << disabled;

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// A local rename of an agent's session reaches the server's agent-title hook
// once the daemon knows the signed-in user (the subject of the bearer it
// signs in with) and the agent's session (found from its transcript); the
// status then shows the new title. Another user's rename is refused before
// anything is sent.
TEST_F(ComposedDaemonTest, ARenameOfTheAgentsSessionReachesTheServer) {
  auto daemon = StartDaemon("composed-rename", TranscriptAgent());
  Launch(1, "agent-1");
  ASSERT_EQ(WaitForOutcome(1), "launch_executed") << daemon->Text();
  const std::string session = PinnedSession(*daemon);
  ASSERT_FALSE(session.empty());

  // The status shows the signed-in subject, and the agent's session once it
  // was found.
  boost::json::object status;
  std::string subject;
  ASSERT_TRUE(WaitUntil(
      [&] {
        status = Status();
        const boost::json::value* info = status.if_contains("daemon");
        const boost::json::value* found = info && info->is_object() ? info->as_object().if_contains("user_subject")
                                                                    : nullptr;
        const boost::json::value* agents = status.if_contains("agents");
        if (!found || !found->is_string() || !agents || !agents->is_array() || agents->as_array().empty()) {
          return false;
        }
        subject = std::string(found->as_string());
        const boost::json::value* row_session = agents->as_array()[0].as_object().if_contains("session_id");
        return row_session && row_session->is_string() && row_session->as_string() == session;
      },
      testing_support::kDaemonEventLimit))
      << boost::json::serialize(status) << "\n" << daemon->Text();

  auto rename = [&](const std::string& title, const std::string& expected_subject) {
    boost::json::object request{{"agent_id", "agent-1"}, {"title", title}, {"expected_user_subject", expected_subject}};
    const std::string answer = Ctl({"SessionRename", boost::json::serialize(request)});
    const size_t body = answer.find('{');
    EXPECT_NE(body, std::string::npos) << answer;
    boost::json::object ack = body == std::string::npos
                                  ? boost::json::object{}
                                  : boost::json::parse(std::string_view(answer).substr(body)).as_object();
    for (const char* member : {"ok", "reason", "title"}) {
      if (!ack.contains(member)) ack[member] = nullptr;
    }
    return ack;
  };
  const boost::json::object mismatch = rename("Not mine", "someone-else");
  EXPECT_EQ(mismatch.at("ok"), false);
  EXPECT_EQ(mismatch.at("reason"), "identity_mismatch");
  EXPECT_TRUE(server_.session_titles().Requests().empty());

  const boost::json::object applied = rename("  Fix the flaky test  ", subject);
  EXPECT_EQ(applied.at("ok"), true) << boost::json::serialize(applied) << "\n" << daemon->Text();
  EXPECT_EQ(applied.at("title"), "Fix the flaky test");
  const std::vector<test_server::SessionRenameRequest> sent = server_.session_titles().Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (test_server::SessionRenameRequest{session, "Fix the flaky test", true}));
  EXPECT_TRUE(WaitUntil(
      [&] {
        status = Status();
        const boost::json::value* agents = status.if_contains("agents");
        const boost::json::value* title = agents && agents->is_array() && !agents->as_array().empty()
                                              ? agents->as_array()[0].as_object().if_contains("title")
                                              : nullptr;
        return title && *title == "Fix the flaky test";
      },
      testing_support::kDaemonEventLimit))
      << boost::json::serialize(status);

  // The server keeps its own title: the rename is refused with it.
  server_.session_titles().SetMode(test_server::TestSessionTitles::Mode::kRefuse);
  const boost::json::object refused = rename("Another", subject);
  EXPECT_EQ(refused.at("ok"), false);
  EXPECT_EQ(refused.at("reason"), "refused");
  EXPECT_EQ(refused.at("title"), "Fix the flaky test");

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

}  // namespace
}  // namespace drav

namespace drav {
namespace {

// The title an agent's status row shows, or none.
std::optional<std::string> ComposedRowTitle(const boost::json::object& status) {
  const boost::json::value* agents = status.if_contains("agents");
  if (!agents || !agents->is_array() || agents->as_array().empty()) return std::nullopt;
  const boost::json::value* title = agents->as_array()[0].as_object().if_contains("title");
  if (!title || !title->is_string()) return std::nullopt;
  return std::string(title->as_string());
}

// The title resolution shows the server's title of the agent's session (its
// summary); a local rename reaches the agent-title hook once, with one "/"
// after a server URL ending in "/", and the server still showing its older
// title on the next resolutions does not undo it; a session another user
// owns answers "not_owned".
TEST_F(ComposedDaemonTest, TheServersSessionTitleIsShownAndALocalRenameHoldsAgainstItsEcho) {
  if (const std::string why = testing_support::DebugTicksUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto daemon = StartDaemon("composed-titles", TranscriptAgent(),
                            {{"DRAV_URL", server_.base_url() + "/"}, {"DRAV_DEBUG_TITLE_RESOLVE_TICK_MS", "100"}});
  Launch(1, "agent-1");
  ASSERT_EQ(WaitForOutcome(1), "launch_executed") << daemon->Text();
  const std::string session = PinnedSession(*daemon);
  ASSERT_FALSE(session.empty());
  // The summary is asked for under the id's 32-digit form.
  std::string digits = session;
  std::erase(digits, '-');
  const std::string summary = "/api/sessions/" + digits + "/summary";
  server_.eval_routes().Script("GET", summary,
                               {{200, R"({"session_id":")" + session + R"(","title":"  Server summary title "})"}});

  boost::json::object status;
  std::string subject;
  ASSERT_TRUE(WaitUntil(
      [&] {
        status = Status();
        const boost::json::value* info = status.if_contains("daemon");
        const boost::json::value* found =
            info && info->is_object() ? info->as_object().if_contains("user_subject") : nullptr;
        if (found && found->is_string()) subject = std::string(found->as_string());
        return !subject.empty() && ComposedRowTitle(status) == "Server summary title";
      },
      testing_support::kDaemonEventLimit))
      << boost::json::serialize(status) << "\n"
      << daemon->Text();

  auto rename = [&](const std::string& title) {
    boost::json::object request{{"agent_id", "agent-1"}, {"title", title}, {"expected_user_subject", subject}};
    const std::string answer = Ctl({"SessionRename", boost::json::serialize(request)});
    const size_t body = answer.find('{');
    return body == std::string::npos ? boost::json::object{}
                                     : boost::json::parse(std::string_view(answer).substr(body)).as_object();
  };
  const boost::json::object applied = rename("T");
  EXPECT_EQ(applied.at("ok"), true) << boost::json::serialize(applied) << "\n" << daemon->Text();
  EXPECT_EQ(server_.session_titles().Requests(),
            (std::vector<test_server::SessionRenameRequest>{{session, "T", true}}));

  // Three more reads of the summary, which still holds the old title.
  const size_t reads = server_.eval_routes().Requests("GET", summary).size();
  ASSERT_TRUE(WaitUntil([&] { return server_.eval_routes().Requests("GET", summary).size() >= reads + 3; },
                        testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_EQ(ComposedRowTitle(Status()), "T");

  server_.session_titles().SetMode(test_server::TestSessionTitles::Mode::kNotOwned);
  const boost::json::object refused = rename("U");
  EXPECT_EQ(refused.at("ok"), false);
  EXPECT_EQ(refused.at("reason"), "not_owned");
  EXPECT_EQ(ComposedRowTitle(Status()), "T");

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// The title resolution reads the server's titles of several agents'
// sessions at once: the server holds its answers until three reads wait
// together, which reading one agent after another never reaches, and the
// three are of different sessions; each agent then shows its own title.
TEST_F(ComposedDaemonTest, TheServersTitlesOfSeveralAgentsAreReadAtOnce) {
  if (const std::string why = testing_support::DebugTicksUnavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kAgents = 3;
  auto daemon =
      StartDaemon("composed-titles-at-once", TranscriptAgent(), {{"DRAV_DEBUG_TITLE_RESOLVE_TICK_MS", "100"}});
  for (int i = 1; i <= kAgents; ++i) {
    Launch(i, "agent-" + std::to_string(i));
    ASSERT_EQ(WaitForOutcome(i), "launch_executed") << daemon->Text();
  }
  const std::vector<std::string> sessions = PinnedSessions(kAgents);
  ASSERT_EQ(sessions.size(), static_cast<size_t>(kAgents));
  std::map<std::string, std::string> title_of;  // summary path -> title
  for (size_t i = 0; i < sessions.size(); ++i) {
    std::string digits = sessions[i];
    std::erase(digits, '-');
    const std::string summary = "/api/sessions/" + digits + "/summary";
    title_of[summary] = "Server title " + std::to_string(i + 1);
    server_.eval_routes().Script("GET", summary,
                                 {{200, R"({"session_id":")" + sessions[i] + R"(","title":")" + title_of[summary] +
                                            R"("})"}});
  }

  server_.eval_routes().hold().UntilWaiting(kAgents);
  ASSERT_TRUE(WaitUntil([&] { return !server_.eval_routes().hold().ReleasedTogether().empty(); },
                        testing_support::kDaemonEventLimit))
      << "the server never had three title reads waiting at once\n"
      << daemon->Text();
  std::vector<std::string> together = server_.eval_routes().hold().ReleasedTogether();
  std::sort(together.begin(), together.end());
  std::vector<std::string> expected;
  for (const auto& [summary, title] : title_of) expected.push_back(summary);
  EXPECT_EQ(together, expected);

  boost::json::object status;
  EXPECT_TRUE(WaitUntil(
      [&] {
        status = Status();
        const boost::json::value* agents = status.if_contains("agents");
        if (!agents || !agents->is_array() || agents->as_array().size() != kAgents) return false;
        std::set<std::string> shown;
        for (const boost::json::value& agent : agents->as_array()) {
          const boost::json::value* title = agent.as_object().if_contains("title");
          if (title && title->is_string()) shown.insert(std::string(title->as_string()));
        }
        return shown == std::set<std::string>{"Server title 1", "Server title 2", "Server title 3"};
      },
      testing_support::kDaemonEventLimit))
      << boost::json::serialize(status);

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

// A hosted agent whose transcript names no title of its own gets one
// generated from its first prompt by a headless run of its vendor's title
// program, once its start is long enough ago: the title shows on its row
// and reaches the server's title update for its session.
TEST_F(ComposedDaemonTest, AnAgentWithoutANativeTitleGetsAGeneratedTitleAtTheServer) {
  if (const std::string why = testing_support::DebugTicksUnavailable(); !why.empty()) GTEST_SKIP() << why;
  auto daemon = StartDaemon("composed-generated-title",
                            TranscriptAgent(R"({"type":"result","subtype":"success","is_error":false,)"
                                            R"("result":"Greet the team"})"),
                            {{"DRAV_DEBUG_TITLE_RESOLVE_TICK_MS", "100"},
                             {"DRAV_DEBUG_TITLE_GENERATION_DELAY_MS", "1"}});
  Launch(1, "agent-1");
  ASSERT_EQ(WaitForOutcome(1), "launch_executed") << daemon->Text();
  const std::string session = PinnedSession(*daemon);
  ASSERT_FALSE(session.empty());

  auto pushed = [&] {
    for (const std::string& argument : Invocations(server_.Records(), "UpdateTitle")) {
      if (argument == boost::json::serialize(boost::json::value(session))) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(pushed, testing_support::kDaemonEventLimit)) << daemon->Text();
  boost::json::object status;
  EXPECT_TRUE(WaitUntil(
      [&] {
        status = Status();
        return ComposedRowTitle(status) == "Greet the team";
      },
      testing_support::kDaemonEventLimit))
      << boost::json::serialize(status);
  // A title run asked about the first prompt, of the small model: the
  // prompt on its standard input, never among its arguments.
  std::ifstream in(root_ / "title-run.args");
  const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool asked = false;
  for (size_t start = 0; start < args.size() && !asked;) {
    const size_t end = std::min(args.find("\n--end\n", start), args.size());
    const std::string_view run = std::string_view(args).substr(start, end - start);
    const size_t input = std::min(run.find("--stdin\n"), run.size());
    const std::string_view arguments = run.substr(0, input);
    const std::string_view given = run.substr(input);
    EXPECT_EQ(arguments.find("say hello"), std::string_view::npos) << args;
    asked = given.find("say hello") != std::string_view::npos && arguments.find("haiku") != std::string_view::npos;
    start = end + 7;
  }
  EXPECT_TRUE(asked) << args;

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon->Text();
}

}  // namespace
}  // namespace drav
