// Codex launched by the built daemon against the loopback test server, with
// a scratch home whose Codex hooks run `drav hook --codex` and a stand-in
// `codex` first on PATH (tests/support/fake_codex.py): the refusals of the
// launch's admission and start, the interactive program's argument vector,
// a recorded session whose rollout reaches the server, and the test
// server binary's Codex demo of scripts/run-daemon.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/host/daemon_runner.h"
#include "tests/support/advertised_capabilities.h"
#include "tests/support/binary_paths.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/process_test_util.h"
#include "tests/support/processed_ack.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/demo_launch.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_acp_hub.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::WaitUntil;
using Args = std::vector<std::string>;

std::string HooksJson(const Args& commands) {
  std::string groups;
  for (const std::string& c : commands) {
    if (!groups.empty()) groups += ",";
    groups += R"({"hooks":[{"type":"command","command":")" + c + R"("}]})";
  }
  return R"({"hooks":{"SessionStart":[)" + groups + R"(],"Stop":[)" + groups + R"(],"PermissionRequest":[)" +
         groups + "]}}";
}

class CodexLaunchDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(Records());
    fs::create_directories(root_ / "bin");
    repo_ = sandbox_.InitRepo("repo");
    std::ofstream(root_ / "bin" / "codex") << "#!/bin/sh\nFAKE_CODEX_DIR='" << Records().string() << "' exec '"
                                           << testing_support::PythonInterpreter() << "' '" << DRAV_SOURCE_DIR
                                           << "/tests/support/fake_codex.py' \"$@\"\n";
    fs::permissions(root_ / "bin" / "codex", fs::perms::owner_all);
    InstallHooks({"drav hook --codex"});
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-cx", "secret-cx");
  }

  fs::path Records() const { return root_ / "records"; }
  fs::path CodexHome() const { return root_ / "home" / ".codex"; }
  void InstallHooks(const Args& commands) const {
    fs::create_directories(CodexHome());
    std::ofstream(CodexHome() / "hooks.json", std::ios::trunc) << HooksJson(commands);
  }
  void SetVersion(const std::string& version) const {
    std::ofstream(Records() / "version", std::ios::trunc) << "codex-cli " << version << "\n";
  }
  static std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  DaemonProcessOptions Options(bool recording = false) const {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::optional<std::string>> env = {
        {"DRAV_URL", server_.base_url()},
        {"DRAV_CLIENT_ID", "machine-cx"},
        {"DRAV_CLIENT_SECRET", "secret-cx"},
        {"CODEX_HOME", std::nullopt},
        // Named outright: the daemon swaps its PATH for the login shell's,
        // which may or may not keep the test's bin directory.
        {"DRAV_CODEX_PATH", (root_ / "bin" / "codex").string()},
        {"DRAV_WATCHER_DIR", std::nullopt},
        {"PATH", (root_ / "bin").string() + ":" + (path ? path : "")}};
    if (recording) env["DRAV_DAEMON_RECORDING"] = "1";
    return {.args = {"--name", "codex-launch"},
            .env = testing_support::IsolatedDaemonEnvironment(root_, env),
            .new_session = true};
  }

  // The server launches one Codex agent after every registration.
  void LaunchAfterRegistration(const std::string& agent_id,
                               std::vector<std::pair<std::string, std::string>> members) {
    test_server::LaunchAfterRegistration(server_, {.agent_id = agent_id,
                                                   .command_id = "cmd-" + agent_id,
                                                   .prompt = "hi",
                                                   .vendor = "codex",
                                                   .repo = repo_.string(),
                                                   .members = std::move(members)});
  }

  // Sends the launch now, under the epoch of the last registration, once
  // the daemon advertised Codex over `transport`: a launch that comes before
  // the start-up's Codex probe answered takes the transport advertised then.
  void LaunchOnceAdvertised(const std::string& agent_id, std::string_view transport,
                            std::vector<std::pair<std::string, std::string>> members) {
    std::string epoch;
    ASSERT_TRUE(server_.WaitFor(
        [&](const test_server::ServerRecords& r) {
          bool advertised = false;
          for (const boost::json::object& sent : testing_support::Advertisements(r)) {
            if (const boost::json::value* e = sent.if_contains("epoch"); e && e->is_string()) {
              epoch = std::string(e->as_string());
            }
            const boost::json::value* listed = sent.if_contains("unattended_vendor_capabilities");
            if (listed == nullptr || !listed->is_array()) continue;
            for (const boost::json::value& capability : listed->as_array()) {
              const boost::json::object& record = capability.as_object();
              const boost::json::value* over = record.if_contains("interactive_transport");
              advertised = advertised || (record.at("vendor") == "codex" && over && over->is_string() &&
                                          over->as_string() == transport);
            }
          }
          return advertised && !epoch.empty();
        },
        testing_support::kDaemonConnectLimit))
        << Exchanged();
    server_.AnswerInvocations("AgentRegisteredAcked", [](const signalr::HubMessage&) {
      return std::optional(test_server::InvocationAnswer{R"({"registered":true})", {}});
    });
    // As a server does, the launch names the transport the daemon advertised:
    // the answer to that advertisement and the launch can cross on the wire.
    members.emplace_back("expected_runtime_transport", "\"" + std::string(transport) + "\"");
    server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = agent_id,
                                                                             .epoch = epoch,
                                                                             .command_id = "cmd-" + agent_id,
                                                                             .prompt = "hi",
                                                                             .vendor = "codex",
                                                                             .repo = repo_.string(),
                                                                             .members = std::move(members)})});
  }

  // What the daemon and the server exchanged, for a failure's message.
  std::string Exchanged() const {
    std::string out;
    for (const auto& m : server_.Records().messages) out += m.message.target + " " + m.record.substr(0, 400) + "\n";
    return out;
  }

  // The LaunchFailed of the agent, once there is one.
  std::optional<std::string> LaunchFailure(const std::string& agent_id) const {
    for (const auto& m : server_.Records().messages) {
      if (m.message.target == "LaunchFailed" && m.record.find("\"" + agent_id + "\"") != std::string::npos) {
        return m.record;
      }
    }
    return std::nullopt;
  }

  void RecordOneSession(bool canonical);
  DaemonProcessOptions DemoOptions() const;

  // The server launches one borrowed Codex agent once the recorder's first
  // WatcherDetach was answered (the recording hub is up).
  void LaunchOnFirstDetach(const std::string& agent) {
    server_.OnAnswered("WatcherDetach", [this, agent, launched = std::make_shared<std::atomic<bool>>(false)](
                                            const signalr::HubMessage&) {
      if (launched->exchange(true)) return;
      server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = agent,
                                                                               .epoch = registered_->Epoch(),
                                                                               .seq = 1,
                                                                               .command_id = "cmd-" + agent,
                                                                               .prompt = "/status",
                                                                               .vendor = "codex",
                                                                               .repo = repo_.string()})});
    });
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  test_server::TestHubServer server_;
  std::optional<test_server::RegisteredDaemon> registered_;
};

// The folders the daemon makes in its state, the start-up model probe's
// among them, are its user's alone: what a probe leaves there (the program's
// session files, its cache) is the person's.
TEST_F(CodexLaunchDaemonTest, TheFoldersTheDaemonMakesInItsStateAreOwnerOnly) {
  DaemonProcess daemon(Options());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(Records() / "probe.env"); })) << daemon.Text();
  const fs::path state = root_ / "daemons" / "codex-launch";
  ASSERT_TRUE(fs::is_directory(state / "codex-probe")) << daemon.Text();
  EXPECT_EQ(testing_support::FoldersNotOwnerOnly(state.string()), std::vector<std::string>{});
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
}

// Each refusal reaches the server as LaunchFailed with its exact text, and
// no Codex program was started for it.
TEST_F(CodexLaunchDaemonTest, RefusedLaunchesReportTheirReasons) {
  struct Case {
    const char* name;
    std::string version;
    Args hooks;
    std::vector<std::pair<std::string, std::string>> members;
    std::string reason;
  };
  const Case cases[] = {
      {"app-server on an old Codex", "0.145.9", {"drav hook --codex"},
       {{"expected_runtime_transport", "\"app-server\""}},
       "codex: this launch must run on app-server, which needs Codex 0.146.0 or later; the installed Codex is "
       "0.145.9."},
      {"hooks not installed", "0.146.0", {"python3 other.py"}, {}, "Codex hooks not installed in "},
      {"unknown expected transport", "0.146.0", {"drav hook --codex"},
       {{"expected_runtime_transport", "\"App-Server\""}},
       "codex_transport_unrecognised: the server expects runtime transport 'App-Server', which this daemon does not "
       "know"},
      {"posture on a borrowed launch", "0.146.0", {"drav hook --codex"},
       {{"codex_posture", R"({"sandbox":"read-only","approval":"never"})"}},
       "codex_posture_not_overridable: a borrowed launch runs in the requester's real checkout"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent = "agent-" + std::to_string(++index);
    SetVersion(c.version);
    InstallHooks(c.hooks);
    LaunchAfterRegistration(agent, c.members);
    DaemonProcess daemon(Options());
    std::optional<std::string> failure;
    ASSERT_TRUE(WaitUntil([&] { return (failure = LaunchFailure(agent)).has_value(); },
                          testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
        << daemon.Text() << Exchanged();
    EXPECT_NE(failure->find(c.reason), std::string::npos) << *failure;
    EXPECT_FALSE(fs::exists(Records() / (agent + ".argv")));
    EXPECT_FALSE(fs::exists(Records() / "app-server.argv"));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  }
}

// The interactive program's argument vector: a borrowed checkout is
// read-only and asks; the prompt comes last; a default model and the
// effort "AUTO" add nothing; a hook of another program beside ours
// withdraws the hook-trust bypass. Its environment names the agent.
TEST_F(CodexLaunchDaemonTest, TheTerminalProgramGetsTheLaunchsArguments) {
  struct Case {
    const char* name;
    Args hooks;
    bool bypass;
  };
  const Case cases[] = {
      {"our hooks only", {"drav hook --codex"}, true},
      {"a second hook", {"drav hook --codex", "./scripts/drav hook --codex"}, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent = "term-" + std::to_string(++index);
    InstallHooks(c.hooks);
    // App-server is this daemon's default for a Codex that has it: the
    // server asks for the terminal.
    // A slash command stays on the command line (other prompts are pasted
    // once the program is up).
    LaunchAfterRegistration(agent, {{"model", "\"Default\""},
                                    {"prompt", "\"/status\""},
                                    {"expected_runtime_transport", "\"pty\""}});
    DaemonProcess daemon(Options());
    // The program writes its argument vector, then its environment.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Records() / (agent + ".env")); },
                          testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
        << daemon.Text() << Exchanged();
    Args argv;
    const boost::json::value listed = boost::json::parse(ReadAll(Records() / (agent + ".argv")));
    for (const auto& a : listed.as_array()) argv.emplace_back(a.as_string());
    Args expected = {"--cd", repo_.string(), "--sandbox", "read-only", "--ask-for-approval", "on-request"};
    if (c.bypass) expected.push_back("--dangerously-bypass-hook-trust");
    for (const char* a : {"--no-alt-screen", "--", "/status"}) expected.emplace_back(a);
    EXPECT_EQ(argv, expected);
    const boost::json::object env = boost::json::parse(ReadAll(Records() / (agent + ".env"))).as_object();
    EXPECT_EQ(env.at("DRAV_RENDERED_AGENT"), "1");
    EXPECT_FALSE(env.contains("DRAV_HOSTED_APPSERVER"));
    // The start-up model probe asked `codex app-server` for its catalog,
    // which the registration or a later update carried.
    EXPECT_TRUE(daemon.WaitForLine("codex: 1 models", testing_support::kDaemonEventLimit)) << daemon.Text();
    EXPECT_TRUE(server_.WaitFor(
        [](const test_server::ServerRecords& records) {
          const std::optional<boost::json::value> models = testing_support::LastAdvertisedModels(records, "codex");
          return models && boost::json::serialize(*models).find(R"("gpt-fake")") != std::string::npos;
        },
        testing_support::kDaemonEventLimit))
        << Exchanged();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  }
}

// An interactive Codex agent registers the sandbox and approval policy it
// runs under: the borrowed checkout's own default, or the posture the server
// gave an owned worktree. A posture that turns the daemon's approval prompts
// off is warned of in the log; the default is not.
TEST_F(CodexLaunchDaemonTest, AnAgentRegistersItsPostureAndOneWithoutApprovalPromptsIsWarnedOf) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;
    std::string sandbox;
    std::string approval;
    bool warned;
  };
  const Case cases[] = {
      {"borrowed default", {}, "read-only", "on-request", false},
      {"owned, full access and never",
       {{"borrowed", "false"}, {"codex_posture", R"({"sandbox":"danger-full-access","approval":"never"})"}},
       "danger-full-access",
       "never",
       true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent = "posture-" + std::to_string(++index);
    std::vector<std::pair<std::string, std::string>> members = c.members;
    members.emplace_back("expected_runtime_transport", "\"pty\"");
    LaunchAfterRegistration(agent, members);
    DaemonProcess daemon(Options());
    std::optional<boost::json::object> registered;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& m : server_.Records().messages) {
            if (m.message.target != "AgentRegisteredAcked" || m.message.arguments.empty()) continue;
            boost::json::object record = boost::json::parse(m.message.arguments[0]).as_object();
            if (record["agent_id"] == boost::json::value(agent)) registered = std::move(record);
          }
          return registered.has_value();
        },
        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
        << daemon.Text() << Exchanged();
    EXPECT_EQ((*registered)["sandbox_policy"], boost::json::value(c.sandbox)) << boost::json::serialize(*registered);
    EXPECT_EQ((*registered)["approval_policy"], boost::json::value(c.approval)) << boost::json::serialize(*registered);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
    // Read once the daemon is gone: its log is whole then, while at the
    // server's record of the registration the warning, written just before
    // it, may still be on its way through the daemon's output.
    const std::string warning = "Interactive Codex agent " + agent + " launched with sandbox=" + c.sandbox +
                                " approval=" + c.approval + ": drav approval prompts will never appear";
    EXPECT_EQ(daemon.Text().find(warning) != std::string::npos, c.warned) << daemon.Text();
  }
}

// The server may spell a reasoning effort in any case: "High" is "high",
// and "MAX" is Codex's "xhigh".
TEST_F(CodexLaunchDaemonTest, AReasoningEffortIsReadWithoutRegardToCase) {
  const std::pair<std::string, std::string> cases[] = {{"High", "model_reasoning_effort=\"high\""},
                                                       {"MAX", "model_reasoning_effort=\"xhigh\""}};
  int index = 0;
  for (const auto& [effort, option] : cases) {
    SCOPED_TRACE(effort);
    const std::string agent = "effort-" + std::to_string(++index);
    LaunchAfterRegistration(agent, {{"effort", "\"" + effort + "\""}, {"expected_runtime_transport", "\"pty\""}});
    DaemonProcess daemon(Options());
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Records() / (agent + ".argv")); },
                          testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
        << daemon.Text() << Exchanged();
    Args argv;
    const boost::json::value listed = boost::json::parse(ReadAll(Records() / (agent + ".argv")));
    for (const auto& a : listed.as_array()) argv.emplace_back(a.as_string());
    const auto at = std::find(argv.begin(), argv.end(), option);
    ASSERT_NE(at, argv.end()) << ::testing::PrintToString(argv);
    EXPECT_EQ(*(at - 1), "-c");
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  }
}

// The person's config.toml, written in their own style, gets the trust of
// the agent's worktree and nothing else: every other byte and the file's
// mode stay as they were.
TEST_F(CodexLaunchDaemonTest, TheLaunchsTrustIsWrittenIntoThePersonsConfigTomlInPlace) {
  const std::string styled =
      "# mine\nmodel = \"gpt-fake\" # trailing\nroots = { a = [\"/x\", \"/y\"], b = 0x1F }\n\n\n"
      "[projects.\"/home/me/other\"]\ntrust_level = \"untrusted\"   # keep\n";
  const fs::path config = CodexHome() / "config.toml";
  std::ofstream(config, std::ios::binary) << styled;
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string agent = "toml-1";
  // In a worktree the daemon makes for the agent, which Codex must trust.
  LaunchAfterRegistration(agent, {{"borrowed", "false"}, {"expected_runtime_transport", "\"pty\""}});
  DaemonProcess daemon(Options());
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Records() / (agent + ".argv")); },
                        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon.Text() << Exchanged();
  const std::string after = ReadAll(config);
  ASSERT_EQ(after.rfind(styled, 0), 0u) << after;
  const std::string added = after.substr(styled.size());
  EXPECT_EQ(added.rfind("\n[projects.\"", 0), 0u) << added;
  EXPECT_NE(added.find("\"]\ntrust_level = \"trusted\"\n"), std::string::npos) << added;
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 3) << added;
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// With recording on, the agent's rollout is found after the spawn, linked to
// the agent and recorded. Only Claude Code's and OpenCode's lines go
// canonical: a Codex rollout reaches the server as raw lines, whether or not
// the server takes canonical batches.
void CodexLaunchDaemonTest::RecordOneSession(bool canonical) {
  // Below the app-server floor the daemon's transport is the terminal.
  SetVersion("0.145.9");
  registered_.emplace(server_);
  test_server::TestRecordingHub hub(server_);
  if (!canonical) hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  const std::string agent = "rec-1";
  LaunchOnFirstDetach(agent);
  DaemonProcess daemon(Options(true));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Records() / (agent + ".rollout")); },
                        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon.Text();
  const std::string rollout = ReadAll(Records() / (agent + ".rollout"));
  // The rollout's name ends with the session's GUID.
  std::string key = rollout.substr(rollout.size() - 36 - 6, 36);
  std::erase(key, '-');
  ASSERT_TRUE(WaitUntil([&] { return hub.Lines(key).size() >= 5; }, testing_support::kDaemonEventLimit))
      << daemon.Text() << ::testing::PrintToString(hub.BatchLog());
  bool sent_canonical = false;
  bool sent_raw = false;
  for (const auto& m : server_.Records().messages) {
    sent_canonical = sent_canonical || m.message.target == "SendCanonicalBatch";
    sent_raw = sent_raw || m.message.target == "SendTranscriptBatch2";
  }
  EXPECT_FALSE(sent_canonical);
  EXPECT_TRUE(sent_raw);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

TEST_F(CodexLaunchDaemonTest, ACodexSessionIsRecordedForAServerThatTakesCanonicalBatches) { RecordOneSession(true); }

TEST_F(CodexLaunchDaemonTest, ACodexSessionIsRecordedForAServerThatTakesNoCanonicalBatches) {
  RecordOneSession(false);
}

// With app-server switched on for the profile, a Codex launch is hosted over
// `codex app-server`: the child is brought up and its thread started, the
// session is claimed on the server before its first turn, its notifications
// reach the server as the session's event batches, and its approval request
// becomes a card that the server decides.
TEST_F(CodexLaunchDaemonTest, AnAppServerLaunchIsHostedAndItsApprovalCardDecidedByTheServer) {
  const std::string thread = "5b2f8e1c-7a4d-4e9b-9c3a-0d1e2f3a4b5c";
  auto send = [](const std::string& frame) { return R"({"send":)" + frame + "}"; };
  std::string trusted;
  for (const char* event : {"SessionStart", "Stop", "PermissionRequest"}) {
    if (!trusted.empty()) trusted += ",";
    trusted += std::string(R"({"key":"k-)") + event + R"(","eventName":")" + event +
               R"(","command":"drav hook --codex","currentHash":"h","trustStatus":"trusted"})";
  }
  const std::string steps[] = {
      R"({"reply":{"result":{}}})",
      R"({"reply":{"result":{"data":[{"hooks":[)" + trusted + "]}]}}}",
      R"({"reply":{"result":{"thread":{"id":")" + thread + R"("},"model":"gpt-5.2"}}})",
      R"({"reply":{"result":{"data":[]}}})",
      R"({"reply":{"result":{"turn":{"id":"t1","status":"inProgress"}}}})",
      send(R"({"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}})"),
      send(R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"userMessage","id":"u1",)"
           R"("content":[{"type":"text","text":"hi"}]},"turnId":"t1"}})"),
      send(R"({"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"agentMessage","id":"a1",)"
           R"("text":"Looking."}}})"),
      send(R"({"jsonrpc":"2.0","id":7,"method":"item/commandExecution/requestApproval","params":{"threadId":")" +
           thread + R"(","itemId":"c1","turnId":"t1","command":"rm -rf x"}})"),
      R"({"read":1})",
      send(R"({"jsonrpc":"2.0","method":"turn/completed","params":{"turn":{"id":"t1","status":"completed"}}})"),
  };
  std::string scenario;
  for (const std::string& step : steps) scenario += (scenario.empty() ? "[" : ",") + step;
  std::ofstream(Records() / "app-server.json") << scenario << "]";
  SetVersion("0.146.0");
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "experimental.json") << R"({"default":{"codex-app-server":true}})";
  test_server::TestAcpHub acp(server_);
  DaemonProcess daemon(Options());
  // A prompt with characters that files escape and hub messages do not.
  LaunchOnceAdvertised("app-1", "app-server", {{"prompt", R"("don't add 1+1 <here>")"}});

  auto lines = [&] {
    std::vector<std::string> read;
    std::istringstream text(ReadAll(Records() / "app-server.log"));
    for (std::string line; std::getline(text, line);) read.push_back(line);
    return read;
  };
  auto has_invocation = [&](std::string_view target) {
    for (const auto& m : server_.Records().messages) {
      if (m.message.target == target) return true;
    }
    return false;
  };
  auto seen = [&] {
    std::string files;
    for (const auto& entry : fs::directory_iterator(Records())) files += entry.path().filename().string() + " ";
    return files + "\n" + LaunchFailure("app-1").value_or("no LaunchFailed") + "\n" +
           ReadAll(Records() / "app-server.log");
  };
  ASSERT_TRUE(WaitUntil([&] { return lines().size() >= 6 || LaunchFailure("app-1"); },
                        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon.Text() << "\n" << seen();
  ASSERT_GE(lines().size(), 6u) << daemon.Text() << "\n" << seen();
  const std::vector<std::string> read = lines();
  EXPECT_EQ(read[0], R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"drav-daemon","version":")" +
                         ResolveDaemonVersion() +
                         R"("},"capabilities":{"optOutNotificationMethods":[]}},"jsonrpc":"2.0"})");
  EXPECT_EQ(boost::json::parse(read[1]).at("method"), "hooks/list");
  EXPECT_EQ(boost::json::serialize(boost::json::parse(read[1]).at("params")),
            boost::json::serialize(boost::json::value{{"cwds", boost::json::array{repo_.string()}}}));
  EXPECT_EQ(boost::json::parse(read[2]).at("method"), "thread/start");
  EXPECT_EQ(boost::json::parse(read[4]).at("method"), "turn/start");
  EXPECT_EQ(boost::json::parse(read[4]).at("params").at("input").at(0).at("text"), "don't add 1+1 <here>") << read[4];
  EXPECT_EQ(read[5], R"({"jsonrpc":"2.0","id":7,"result":{"decision":"accept"}})")
      << "the card the server decided answers the child";
  const boost::json::object env = boost::json::parse(ReadAll(Records() / "app-server.env")).as_object();
  EXPECT_EQ(env.at("DRAV_HOSTED_APPSERVER"), "1");
  EXPECT_EQ(env.at("DRAV_RENDERED_AGENT"), "1");
  EXPECT_FALSE(env.contains("DRAV_FLOW_ROLE"));
  // The runtime holds its first turn until the server took the session's
  // source: the session is bound by its source claim.
  EXPECT_TRUE(has_invocation("AcpSessionSourceClaim"));
  EXPECT_TRUE(has_invocation("AcpRequestInteraction"));
  ASSERT_TRUE(WaitUntil([&] { return has_invocation("AcpSessionEvents"); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// An app-server child that never answers "initialize" (silent, writing
// junk lines, writing one line far past the line cap) holds its launch only
// until the launch deadline: the launch fails cleaned, naming the stage it
// did not reach, and the child is ended.
TEST_F(CodexLaunchDaemonTest, AnAppServerChildThatNeverAnswersFailsItsLaunchAtTheDeadline) {
  struct Case {
    const char* name;
    std::string steps;
  };
  const Case cases[] = {
      {"silent", R"([{"pause":true}])"},
      {"junk lines", R"([{"raw":"not json"},{"raw":"{\"jsonrpc\":"},{"raw":"[1,2,3]"},{"pause":true}])"},
      {"a line of 200 MB", R"([{"long_line":209715200},{"pause":true}])"},
  };
  SetVersion("0.146.0");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent = "mute-" + std::to_string(++index);
    fs::remove(Records() / "app-server.pid");
    std::ofstream(Records() / "app-server.json", std::ios::trunc) << c.steps;
    LaunchAfterRegistration(agent, {{"expected_runtime_transport", "\"app-server\""}});
    DaemonProcessOptions options = Options();
    options.env["DRAV_CODEX_APPSERVER_LAUNCH_TIMEOUT_SECONDS"] = "2";
    DaemonProcess daemon(options);
    std::optional<std::string> failure;
    ASSERT_TRUE(WaitUntil([&] { return (failure = LaunchFailure(agent)).has_value(); },
                          testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
        << daemon.Text() << Exchanged();
    EXPECT_NE(failure->find("codex_launch_stage_timeout:initialized: the codex app-server handshake did not reach "
                            "'initialized' within 2s"),
              std::string::npos)
        << *failure;
    std::optional<boost::json::object> ack;
    ASSERT_TRUE(server_.WaitFor(
        [&](const test_server::ServerRecords& r) { return (ack = testing_support::ProcessedAck(r, 1)).has_value(); },
        testing_support::kDaemonEventLimit))
        << Exchanged();
    EXPECT_EQ(ack->at("outcome_kind"), "launch_failed_cleaned");
    pid_t child = 0;
    std::ifstream(Records() / "app-server.pid") >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(WaitUntil([&] { return testing_support::IsReaped(child); }, testing_support::kDaemonEventLimit))
        << "the child is ended";
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  }
}

// Input typed into a Codex terminal is watched until Codex shows the turn
// in the session's rollout: once the rollout is linked to the agent, the
// server's input is acknowledged and the turn it started is seen.
TEST_F(CodexLaunchDaemonTest, InputTypedIntoTheTerminalIsSeenToStartATurn) {
  const std::string agent = "turn-1";
  LaunchAfterRegistration(agent, {{"prompt", "\"/status\""}, {"expected_runtime_transport", "\"pty\""}});
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Agent " + agent + " linked to session",
                                 testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon.Text() << Exchanged();
  const std::string dispatch = "7c0d3f52-9a41-4e8b-b6f1-2d3e4f5a6b7c";
  server_.InvokeClient("SendInput",
                       {R"({"agent_id":")" + agent + R"(","text":"look at the tests","dispatch_id":")" + dispatch + "\"}"});
  EXPECT_TRUE(daemon.WaitForLine("Codex turn started for agent " + agent + " after input",
                                 testing_support::kDaemonEventLimit))
      << daemon.Text() << Exchanged();
  EXPECT_NE(ReadAll(ReadAll(Records() / (agent + ".rollout"))).find("look at the tests"), std::string::npos);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// The server's headless prompts run through Codex: the daemon advertises
// the vendors whose program it has, answers a prompt with Codex's reply and
// usage, and refuses a vendor it has no harness for.
TEST_F(CodexLaunchDaemonTest, TheServersHeadlessPromptsRunThroughCodex) {
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  bool advertised = false;
  for (const auto& m : server_.Records().messages) {
    if (m.message.target != "DaemonConnect") continue;
    const boost::json::value connect = boost::json::parse(m.message.arguments.at(0));
    for (const auto& vendor : connect.at("headless_vendors").as_array()) {
      advertised = advertised || vendor == "codex";
    }
  }
  EXPECT_TRUE(advertised) << Exchanged();

  const std::time_t later = std::time(nullptr) + 300;
  char deadline[32];
  std::strftime(deadline, sizeof deadline, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&later));
  struct Case {
    const char* harness;
    const char* model;
    std::string answer;
  };
  // A model that would be read as an option is refused before Codex starts:
  // not started, the refusal its error.
  const std::string refusal =
      "The value '--yolo' of -m starts with '-' and would be read as an option; the run was refused.";
  const Case cases[] = {
      {"codex", "",
       R"("started":true,"not_started_reason":null,"text":"Answer: say hi","structured_json":null,)"
       R"("input_tokens":12,"output_tokens":5,)"},
      {"gemini", "", R"("started":false,"not_started_reason":"no_harness")"},
      {"codex", "--yolo",
       R"("started":false,"not_started_reason":null,"text":null,"structured_json":null,)"
       R"("input_tokens":null,"output_tokens":null,"cost_usd":null,"failure_kind":null,"error":")" +
           refusal + "\"}"},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.harness) + " " + c.model);
    const boost::json::object request{{"request_id", "hp-" + std::to_string(++serial)},
                                      {"harness", c.harness},
                                      {"model", c.model},
                                      {"prompt", "say hi"},
                                      {"max_turns", 1},
                                      {"deadline", deadline}};
    const std::string id = server_.InvokeClient("RunHeadlessPrompt", {boost::json::serialize(request)}, true);
    const std::optional<signalr::HubMessage> completion =
        test_server::WaitForCompletion(server_, id, testing_support::kDaemonEventLimit);
    ASSERT_TRUE(completion && completion->result) << daemon.Text();
    EXPECT_NE(completion->result->find(c.answer), std::string::npos) << *completion->result;
  }
  EXPECT_TRUE(fs::exists(Records() / "exec.argv"));
  EXPECT_TRUE(daemon.WaitForLine("Headless prompt hp-3 on codex was not started: could not start: " + refusal,
                                 testing_support::kDaemonEventLimit))
      << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// The Codex demo of scripts/run-daemon: the test server binary launches the
// stand-in codex of tools/demo over its app-server in a throwaway Codex home
// that tools/demo/codex prepared, and prints the session's event batches.
// The daemon's options for the stand-in codex of tools/demo in a throwaway
// Codex home that tools/demo/codex prepared.
DaemonProcessOptions CodexLaunchDaemonTest::DemoOptions() const {
  const fs::path demo = fs::path(DRAV_SOURCE_DIR) / "tools" / "demo" / "codex";
  const fs::path home = root_ / "demo-codex-home";
  const testing_support::ChildResult prepared = testing_support::RunChild({demo.string(), "--demo-home", home.string()});
  EXPECT_EQ(prepared.exit_code, 0) << prepared.stderr_text;
  DaemonProcessOptions options = Options();
  options.env["DRAV_CODEX_PATH"] = demo.string();
  options.env["CODEX_HOME"] = home.string();
  options.env["FAKE_CODEX_DIR"] = Records().string();
  return options;
}

TEST_F(CodexLaunchDaemonTest, TheTestServersCodexDemoShowsTheSessionsEventBatches) {
  server_.Stop();
  const fs::path port_file = root_ / "server.port";
  DaemonProcess demo_server(testing_support::DemoServerOptions(DRAV_TEST_SERVER_BINARY, port_file, "codex", repo_));
  const std::string port = testing_support::ListeningPort(demo_server, port_file);
  ASSERT_FALSE(port.empty()) << demo_server.Text();

  DaemonProcessOptions options = DemoOptions();
  options.env["DRAV_URL"] = "http://127.0.0.1:" + port;
  options.env.erase("DRAV_CLIENT_ID");
  options.env.erase("DRAV_CLIENT_SECRET");
  DaemonProcess daemon(options);
  const std::string agent = test_server::DemoAgentId("codex");
  EXPECT_TRUE(demo_server.WaitForLine("ACP batch " + agent + "/",
                                      testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << demo_server.Text() << "\n"
      << daemon.Text();
  EXPECT_TRUE(demo_server.WaitForLine("run event POST /api/agent-runs/" + agent + "/events AgentRunStarted -> 200",
                                      testing_support::kDaemonEventLimit))
      << demo_server.Text();
  // The session ran on the app-server with the demo's prompt as its turn (the
  // first batch can go out with the session's start, before the turn).
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return ReadAll(Records() / "app-server.log").find("Say hello to the demo.") != std::string::npos; },
      testing_support::kDaemonEventLimit))
      << ReadAll(Records() / "app-server.log");
  EXPECT_FALSE(fs::exists(Records() / (agent + ".argv")));

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  demo_server.Signal(SIGTERM);
  EXPECT_EQ(demo_server.WaitForExit(testing_support::kDaemonEventLimit), 0) << demo_server.Text();
}

// A daemon registers again on its epoch when it re-advertises what it can
// host (the server applies no capability update) and when its connection
// comes back: the demo agent is launched, and announced, once.
TEST_F(CodexLaunchDaemonTest, TheCodexDemoLaunchesOnceWhenTheDaemonRegistersAgain) {
  std::mutex mutex;
  std::string shown;
  test_server::StartDemo(server_, {.vendor = "codex", .repo = repo_.string(), .show = [&](std::string_view text) {
                                     std::lock_guard lock(mutex);
                                     shown += text;
                                   }});
  DaemonProcess daemon(DemoOptions());
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadAll(Records() / "app-server.log").find("Say hello to the demo.") != std::string::npos; },
      testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon.Text() << Exchanged();
  const auto registrations = [&] {
    return test_server::CountMessages(server_.Records(), signalr::MessageType::kInvocation, "DaemonConnect");
  };
  const size_t before = registrations();
  server_.DropConnections();
  ASSERT_TRUE(WaitUntil([&] { return registrations() > before; }, testing_support::kDaemonEventLimit))
      << daemon.Text() << Exchanged();
  // Answered after what the server does on that registration, which comes
  // on the same thread first.
  boost::json::object lookup{{"owner", "acme"},
                             {"repo", "widgets"},
                             {"candidate_paths", boost::json::array{(root_ / "absent").string()}},
                             {"resolve_worktrees", false}};
  const std::string id = server_.InvokeClient("FindRepoForRemote", {boost::json::serialize(lookup)}, true);
  ASSERT_TRUE(test_server::WaitForCompletion(server_, id, testing_support::kDaemonEventLimit)) << daemon.Text();
  const std::string agent = test_server::DemoAgentId("codex");
  {
    std::lock_guard lock(mutex);
    const std::string launching = "demo: launching " + agent + " in ";
    EXPECT_NE(shown.find(launching), std::string::npos) << shown;
    EXPECT_EQ(shown.find(launching), shown.rfind(launching)) << shown;
  }
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav

namespace drav {
namespace {

// A recorded Codex session whose sessions tree gains a subagent rollout: the
// scan after the next drain posts the subagent's start; a refused start is
// posted again by the scan after the drain that follows, which registers the
// subagent once.
TEST_F(CodexLaunchDaemonTest, ASubagentOfARecordedSessionIsStartedOnTheServerAndARefusedStartRetried) {
  SetVersion("0.145.9");
  registered_.emplace(server_);
  test_server::TestRecordingHub hub(server_);
  const std::string agent = "rec-sub";
  LaunchOnFirstDetach(agent);
  // Not a success and not retried within the post: the next scan posts it.
  server_.subagent_start().Script({400, "{}", {}});
  DaemonProcess daemon(Options(true));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Records() / (agent + ".rollout")); },
                        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon.Text();
  const fs::path parent = ReadAll(Records() / (agent + ".rollout"));
  const std::string parent_id = parent.stem().string().substr(parent.stem().string().size() - 36);
  std::string parent_key = parent_id;
  std::erase(parent_key, '-');
  ASSERT_TRUE(WaitUntil([&] { return hub.Lines(parent_key).size() >= 5; }, testing_support::kDaemonEventLimit))
      << daemon.Text() << ::testing::PrintToString(hub.BatchLog());

  const std::string child_id = "aaaaaaaa-0000-4000-8000-000000000001";
  const fs::path child = parent.parent_path() / ("rollout-2026-12-19T10-00-00-" + child_id + ".jsonl");
  std::ofstream(child) << R"({"type":"session_meta","payload":{"id":")" << child_id
                       << R"(","thread_source":"subagent","parent_thread_id":")" << parent_id
                       << R"(","agent_path":"explorer","agent_nickname":"Nick"}})" << "\n"
                       << R"({"type":"response_item","payload":{"type":"message","role":"assistant",)"
                       << R"("content":[{"type":"output_text","text":"child says hi"}]}})" << "\n";
  // Each line the parent gains is a drain, after which the scan runs.
  const auto grow_parent = [&](int n) {
    std::ofstream(parent, std::ios::app) << R"({"type":"event_msg","payload":{"type":"agent_message","message":"m)"
                                         << n << R"("}})" << "\n";
  };
  grow_parent(1);
  ASSERT_TRUE(WaitUntil([&] { return server_.subagent_start().Requests().size() == 1; },
                        testing_support::kDaemonEventLimit))
      << daemon.Text();
  const std::string body = server_.subagent_start().Requests()[0].body;
  std::string child_key = child_id;
  std::erase(child_key, '-');
  EXPECT_NE(body.find(child_key), std::string::npos) << body;

  server_.subagent_start().Script({200, "{}", {}});
  grow_parent(2);
  ASSERT_TRUE(WaitUntil([&] { return server_.subagent_start().Requests().size() >= 2; },
                        testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(server_.subagent_start().Requests().size(), 2u);
  // Registered now (the server claims the child from the start post; the
  // daemon starts no recorder of its own for it), and later drains post no
  // more starts for it.
  const std::string registered = "Codex subagent " + child_key + " (explorer) registered + child watcher spawned";
  ASSERT_TRUE(WaitUntil([&] { return daemon.Text().find(registered) != std::string::npos; },
                        testing_support::kDaemonEventLimit))
      << daemon.Text();
  grow_parent(3);
  ASSERT_TRUE(WaitUntil([&] { return hub.Lines(parent_key).size() >= 8; }, testing_support::kDaemonEventLimit))
      << ::testing::PrintToString(hub.BatchLog());
  EXPECT_EQ(server_.subagent_start().Requests().size(), 2u);
  const std::string text = daemon.Text();
  EXPECT_EQ(text.find(registered), text.rfind(registered));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
