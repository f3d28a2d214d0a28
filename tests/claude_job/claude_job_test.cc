// The real Claude Code, hosted by the built daemon with DRAV_DAEMON_RECORDING=1
// against the loopback test server, with the model API played by a loopback
// stand-in and a scratch home that holds only the program's first-run state,
// a dummy key and our hooks' plug-in (tests/claude_job/hook_marketplace),
// installed by the program's own plug-in commands. The server launches a
// session in a borrowed repository; the launch prompt reaches the model, the
// program runs the Bash echo of a planted token, asks through its hook for a
// command the person's settings do not allow, which the server allows, and
// closes the turn; the hooks report the session's start and its turn to the
// daemon, and the daemon records the program's own transcript to the test
// hub with the token redacted, until the final drain after the server stops
// the agent. A stop that keeps agents and the next daemon bring a session
// back in the program's own resume, after the restart banner. Run by
// scripts/claude-job, which installs the pinned package and names its
// program in DRAV_CLAUDE_PATH; never part of the default test run.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core/control/local_frame.h"
#include "daemon/orchestrator/resume/ring_replay.h"
#include "tests/claude_job/claude_model_stand_in.h"
#include "tests/support/binary_paths.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_permission_hub.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::ClaudeModelStandIn;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::ReadText;
using testing_support::WaitUntil;

// A hang guard for one step of the real program's work (its start-up, a
// model round trip, a tool run); never a measure of speed.
constexpr std::chrono::seconds kClaudeStepLimit{180};

constexpr char kDaemonName[] = "claude-job";
constexpr char kPrompt[] = "Echo the planted token";
// The server's dispatch of the launch prompt, which the daemon stamps on the
// person's message it becomes.
constexpr char kDispatchId[] = "5b1f0a3e-8c2d-4e7f-9a6b-0d4c3e2f1a90";
constexpr char kPlantedToken[] = "ghp_Zq8vT3kLm2Nw9Xc4Rb7Yd1Hf6Gj5Ps0Ue8Ka";
// The file the turn's second command makes, which the person's settings do
// not allow: the program asks first.
constexpr char kGrantedFile[] = "granted-by-the-server";

class ClaudeJobTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    const char* program = std::getenv("DRAV_CLAUDE_PATH");
    ASSERT_TRUE(program != nullptr && *program != '\0')
        << "DRAV_CLAUDE_PATH names no Claude Code: run this binary through scripts/claude-job";
    program_ = program;
    fs::create_directories(ClaudeHome());
    fs::create_directories(root_ / "tmp");
    repo_ = fs::canonical(sandbox_.InitRepo("repo"));
    model_.emplace(kPrompt, std::vector<std::string>{std::string("echo ") + kPlantedToken,
                                                     "touch " + (repo_ / kGrantedFile).string()});
    SeedFirstRunState();
    InstallHookPlugin();
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-claude", "secret-claude");
    registered_.emplace(server_);
    hub_.emplace(server_);
  }

  fs::path ClaudeHome() const { return root_ / "home" / ".claude"; }
  fs::path Watchers() const { return root_ / "config" / "watchers"; }
  // Where the plug-in's hooks note each call and the bridge's status.
  fs::path HookLog() const { return root_ / "hooks.log"; }
  std::string Socket() const { return (root_ / "daemons" / (std::string(kDaemonName) + ".sock")).string(); }

  // What a person's first run leaves behind: onboarding done, the
  // repository trusted, the offer to make auto mode the default declined
  // (unanswered, its dialog holds the program's input and takes the launch
  // prompt); and the person's own settings: asked before any command (in
  // the program's own default mode, "auto" here, it ran a touch unasked)
  // but `echo`, which runs unasked. The program runs in its default layout
  // (no CLAUDE_CONFIG_DIR, which the daemon leaves out for ~/.claude): its
  // state file is ~/.claude.json beside the folder.
  void SeedFirstRunState() const {
    json::object project{{"hasTrustDialogAccepted", true}, {"allowedTools", json::array{}}};
    const json::object state{{"hasCompletedOnboarding", true},
                             {"hasSeenAutoDefaultNudge", true},
                             {"theme", "dark"},
                             {"projects", {{repo_.string(), std::move(project)}}}};
    std::ofstream(root_ / "home" / ".claude.json") << json::serialize(state);
    std::ofstream(ClaudeHome() / "settings.json")
        << R"json({"permissions":{"defaultMode":"default","allow":["Bash(echo:*)"]}})json";
  }

  // The program's environment for its own commands: the scratch home only.
  std::map<std::string, std::string> ProgramEnvironment() const {
    return {{"HOME", (root_ / "home").string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"TMPDIR", (root_ / "tmp").string()},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            {"DISABLE_AUTOUPDATER", "1"},
            {"DISABLE_TELEMETRY", "1"}};
  }

  // Our hooks' plug-in, installed as a person installs it: the program's
  // own commands add its marketplace (a folder) and install it for the user.
  void InstallHookPlugin() const {
    const fs::path marketplace = root_ / "hook-marketplace";
    fs::copy(fs::path(DRAV_SOURCE_DIR) / "tests" / "claude_job" / "hook_marketplace", marketplace,
             fs::copy_options::recursive);
    testing_support::ChildOptions options;
    options.env = ProgramEnvironment();
    options.working_dir = root_.string();
    options.timeout = kClaudeStepLimit;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {program_, "plugin", "marketplace", "add", marketplace.string()},
             {program_, "plugin", "install", "drav@drav"}}) {
      const testing_support::ChildResult done = testing_support::RunChild(args, options);
      ASSERT_EQ(done.exit_code, 0) << args[1] << " " << args[2] << ": " << done.stdout_text << done.stderr_text;
    }
  }

  DaemonProcessOptions Options() const {
    return {.args = {"--name", kDaemonName},
            .env = testing_support::IsolatedDaemonEnvironment(
                root_, {{"DRAV_URL", server_.base_url()},
                        {"DRAV_CLIENT_ID", "machine-claude"},
                        {"DRAV_CLIENT_SECRET", "secret-claude"},
                        {"DRAV_DAEMON_RECORDING", "1"},
                        {"DRAV_CLAUDE_PATH", program_},
                        {"DRAV_WATCHER_DIR", std::nullopt},
                        {"CLAUDE_CONFIG_DIR", std::nullopt},
                        {"TMPDIR", (root_ / "tmp").string()},
                        // The daemon keeps ANTHROPIC_API_KEY from the programs it
                        // hosts: the program gets its key as ANTHROPIC_AUTH_TOKEN.
                        {"ANTHROPIC_AUTH_TOKEN", ClaudeModelStandIn::kDummyToken},
                        {"ANTHROPIC_BASE_URL", model_->BaseUrl()},
                        {"DRAV_HOOK_LOG", HookLog().string()},
                        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                        {"DISABLE_AUTOUPDATER", "1"},
                        {"DISABLE_TELEMETRY", "1"}}),
            .new_session = true};
  }

  // The one claim file's key, once there is one.
  std::optional<std::string> ClaimedKey() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Watchers(), ec)) {
      if (entry.path().extension() == ".claim") return entry.path().stem().string();
    }
    return std::nullopt;
  }

  // The program's transcript of session `key`, once it wrote one.
  std::optional<fs::path> Transcript(const std::string& key) const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(ClaudeHome() / "projects", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().filename() == key + ".jsonl") return it->path();
    }
    return std::nullopt;
  }

  // The number of the transcript's first line holding `text`, counted from
  // 0 as the recording numbers them.
  static std::optional<int32_t> LineHolding(const fs::path& transcript, const std::string& text) {
    std::ifstream in(transcript);
    std::string line;
    for (int32_t number = 0; std::getline(in, line); ++number) {
      if (line.find(text) != std::string::npos) return number;
    }
    return std::nullopt;
  }

  std::vector<std::string> Invocations(const std::string& target) const {
    std::vector<std::string> found;
    for (const auto& m : server_.Records().messages) {
      if (m.message.type == signalr::MessageType::kInvocation && m.message.target == target) {
        std::string args;
        for (const std::string& a : m.message.arguments) args += a + ",";
        found.push_back(args);
      }
    }
    return found;
  }

  // The server launches the agent once, right after it told the daemon that
  // it records.
  void LaunchOnceRecordingIsKnown(std::string prompt = kPrompt) {
    server_.OnAnswered("WatcherDetach", [this, prompt, launched = std::make_shared<std::atomic<bool>>(false)](
                                            const signalr::HubMessage&) {
      if (launched->exchange(true)) return;
      json::value command = json::parse(test_server::BorrowedLaunchCommand({.agent_id = "agent-1",
                                                                             .epoch = registered_->Epoch(),
                                                                             .seq = 1,
                                                                             .command_id = "cmd-1",
                                                                             .prompt = prompt,
                                                                             .vendor = "claude",
                                                                             .repo = repo_.string()}));
      command.as_object()["launch_dispatch_id"] = kDispatchId;
      server_.InvokeClient("LaunchAgent", {json::serialize(command)});
    });
  }

  void StopAgent() {
    const json::object stop{
        {"agent_id", "agent-1"}, {"epoch", registered_->Epoch()}, {"seq", 2}, {"command_id", "cmd-2"}};
    server_.InvokeClient("StopAgentV2", {json::serialize(stop)});
  }

  // The text of the agent's resume entry, or of its saved terminal
  // (`suffix` ".ring"), wherever the daemon keeps them; empty while there is
  // none.
  std::string ResumeFileText(std::string_view suffix) const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_ / "daemons", ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      if (it->path().parent_path().filename() != "resume" || it->path().extension() != suffix) continue;
      const std::string text = ReadText(it->path());
      if (suffix != ".json" || text.find("\"agent_id\":\"agent-1\"") != std::string::npos) return text;
    }
    return "";
  }

  // What an attach to the agent replays.
  std::string AttachReplay() const {
    testing_support::BlockingControlClient viewer(Socket());
    if (!viewer.Send(FrameType::kAttach, "agent-1")) return "";
    std::optional<LocalFrame> attached = viewer.Read();
    if (!attached || attached->type != FrameType::kAttached) return "";
    Result<FrameCodec::AttachedParts> parts = FrameCodec::ParseAttached(*attached);
    return parts ? parts->replay : "";
  }

  // Whether a process of ours runs with `args` in a row on its command line.
  // A process that ends while its line is read fails the read (ESRCH),
  // which ReadText takes for an empty file instead of throwing.
  static bool ProcessRunsWith(const std::vector<std::string>& args) {
    std::string wanted;
    for (const std::string& arg : args) wanted += arg + '\0';
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (ReadText(entry.path() / "cmdline").find(wanted) != std::string::npos) return true;
    }
    return false;
  }

  std::string program_;
  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  std::optional<ClaudeModelStandIn> model_;
  test_server::TestHubServer server_;
  std::optional<test_server::RegisteredDaemon> registered_;
  std::optional<test_server::TestRecordingHub> hub_;
};

TEST_F(ClaudeJobTest, AHostedSessionAsksTheServerThroughItsHooksAndIsRecordedRedactedAndDrained) {
  test_server::TestPermissionHub prompts(server_);
  LaunchOnceRecordingIsKnown();
  DaemonProcess daemon(Options());

  std::optional<std::string> key;
  ASSERT_TRUE(WaitUntil([&] { return (key = ClaimedKey()).has_value(); },
                        testing_support::kDaemonConnectLimit + kClaudeStepLimit))
      << daemon.Text();

  // The launch prompt reaches the model; the program runs the echo, which
  // the person's settings allow, and sends its result back.
  ASSERT_TRUE(WaitUntil([&] { return !model_->ToolResultRequests(0).empty(); }, kClaudeStepLimit))
      << daemon.Text() << "\nmodel calls: " << model_->Requests().size() << "\nhooks: " << ReadText(HookLog());
  EXPECT_FALSE(model_->PromptRequests().empty());
  EXPECT_NE(model_->ToolResultRequests(0).front().find(kPlantedToken), std::string::npos)
      << "the echo did not run: " << model_->ToolResultRequests(0).front();

  // The program's session start reached the daemon through its hook, and
  // the hooks, not the screen, told the daemon its launch prompt arrived.
  EXPECT_TRUE(
      daemon.WaitForLine("received its launch prompt: its hooks reported the turn it started", kClaudeStepLimit))
      << daemon.Text() << "\nhooks: " << ReadText(HookLog());
  EXPECT_EQ(daemon.Text().find("launch prompt was not checked for arrival"), std::string::npos) << daemon.Text();
  EXPECT_NE(ReadText(HookLog()).find("session-start 204"), std::string::npos) << ReadText(HookLog());

  // The touch is not allowed: the program asks through its permission
  // hook, the daemon's bridge puts the question to the server, and nothing
  // runs before the server answers.
  ASSERT_TRUE(WaitUntil([&] { return !prompts.Requests().empty(); }, kClaudeStepLimit))
      << daemon.Text() << "\nhooks: " << ReadText(HookLog());
  const json::value asked = json::parse(prompts.Requests().front());
  EXPECT_EQ(asked.at("tool_name"), "Bash") << asked;
  EXPECT_EQ(asked.at("tool_input").at("command"), json::value("touch " + (repo_ / kGrantedFile).string())) << asked;
  // The server knows the session by its id's 32 digits.
  std::string hub_key = *key;
  std::erase(hub_key, '-');
  EXPECT_EQ(asked.at("session_id"), json::value(hub_key)) << asked;
  EXPECT_FALSE(fs::exists(repo_ / kGrantedFile));
  EXPECT_TRUE(model_->ToolResultRequests(1).empty());
  prompts.Resolve("perm-1", R"({"behavior":"allow"})");
  ASSERT_TRUE(WaitUntil([&] { return !model_->ToolResultRequests(1).empty(); }, kClaudeStepLimit))
      << daemon.Text() << "\nhooks: " << ReadText(HookLog());
  EXPECT_TRUE(fs::exists(repo_ / kGrantedFile));
  EXPECT_NE(ReadText(HookLog()).find("permission-request 200"), std::string::npos) << ReadText(HookLog());
  EXPECT_EQ(prompts.Requests().size(), 1u);
  // The server's answer ran it, not a key typed into the program's own
  // question.
  const std::string decisions = ReadText(root_ / "daemons" / kDaemonName / "permission-decisions.jsonl");
  EXPECT_NE(decisions.find(R"("outcome":"allow","source":"server")"), std::string::npos) << decisions;
  EXPECT_EQ(daemon.Text().find("launch prompt was not seen to arrive"), std::string::npos) << daemon.Text();
  // The program keeps the turn in its own transcript.
  std::optional<fs::path> transcript;
  std::optional<int32_t> closing;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return (transcript = Transcript(*key)).has_value() &&
               (closing = LineHolding(*transcript, ClaudeModelStandIn::kClosingText)).has_value();
      },
      kClaudeStepLimit))
      << daemon.Text();

  // The hub gets every line up to the closing text, keyed by the session
  // id's 32 digits.
  ASSERT_TRUE(WaitUntil([&] { return hub_->Lines(hub_key).contains(*closing); }, testing_support::kDaemonEventLimit))
      << daemon.Text() << ::testing::PrintToString(hub_->BatchLog());
  const std::vector<std::string> connects = Invocations("WatcherConnect");
  ASSERT_FALSE(connects.empty());
  EXPECT_EQ(connects[0], "\"" + *key + "\",null,");
  const std::vector<std::string> canonical = Invocations("SendCanonicalBatch");
  const std::vector<std::string> raw = Invocations("SendTranscriptBatch2");
  EXPECT_FALSE(canonical.empty()) << "raw batches only: " << raw.size() << "\n" << daemon.Text();
  // The canonical batches carry the person's prompt, stamped with the
  // launch's dispatch, and the program's closing text.
  std::optional<json::value> prompt_event;
  bool closed = false;
  std::string batches;
  for (const auto& m : server_.Records().messages) {
    if (m.message.target != "SendCanonicalBatch" || m.message.arguments.empty()) continue;
    batches += m.message.arguments[0] + "\n";
    const json::value batch = json::parse(m.message.arguments[0]);
    for (const json::value& event : batch.at("events").as_array()) {
      const json::value* content = event.at("payload").as_object().if_contains("content");
      if (content == nullptr) continue;
      if (event.at("type") == "UserMessageReceived" && *content == kPrompt) prompt_event = event;
      if (event.at("type") == "AssistantTextGenerated" && *content == ClaudeModelStandIn::kClosingText) closed = true;
    }
  }
  ASSERT_TRUE(prompt_event.has_value()) << batches;
  EXPECT_TRUE(closed) << batches;
  const json::value* stamp = prompt_event->as_object().if_contains("stamp");
  ASSERT_TRUE(stamp != nullptr && stamp->is_object()) << *prompt_event;
  EXPECT_EQ(stamp->at("dispatch_id"), kDispatchId) << *prompt_event;
  EXPECT_EQ(stamp->at("agent_id"), "agent-1") << *prompt_event;
  // Read from the program's own record of it: a person's typed prompt.
  const json::value& origin = prompt_event->at("payload").at("extensions").at("claude_code");
  EXPECT_EQ(origin.at("origin_kind"), "human") << *prompt_event;
  EXPECT_EQ(origin.at("prompt_source"), "typed") << *prompt_event;

  // Stopped by the server: the program ends and the recording drains.
  StopAgent();
  ASSERT_TRUE(WaitUntil([&] { return !Invocations("WatcherDrainComplete").empty(); }, kClaudeStepLimit))
      << daemon.Text() << ::testing::PrintToString(hub_->BatchLog());
  EXPECT_EQ(Invocations("WatcherDrainComplete")[0], "\"" + *key + "\",null,");
  const fs::path sources = root_ / "daemons" / kDaemonName / "recording-sources.json";
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Watchers() / (*key + ".claim")) && ReadText(sources) == "[]"; },
                        testing_support::kDaemonEventLimit))
      << ReadText(sources);
  const test_server::RecordingReport report = hub_->Report(hub_key);
  EXPECT_TRUE(report.duplicates.empty()) << ::testing::PrintToString(hub_->BatchLog());
  EXPECT_TRUE(report.changed_event_ids.empty());

  // The planted token is in the program's transcript, and nowhere the daemon
  // wrote or sent; "[REDACTED]" stands in its place at the server.
  EXPECT_NE(ReadText(*transcript).find(kPlantedToken), std::string::npos);
  bool redacted = false;
  for (const auto& m : server_.Records().messages) {
    EXPECT_EQ(m.record.find(kPlantedToken), std::string::npos) << m.record;
    if ((m.message.target == "SendCanonicalBatch" || m.message.target == "SendTranscriptBatch2") &&
        m.record.find("[REDACTED]") != std::string::npos) {
      redacted = true;
    }
  }
  EXPECT_TRUE(redacted);
  for (const fs::path& top : {root_ / "config", root_ / "daemons"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec || !it->is_regular_file()) continue;
      EXPECT_EQ(ReadText(it->path()).find(kPlantedToken), std::string::npos) << it->path();
    }
  }
  // The typed prompt has its user message: no stamp is dropped.
  EXPECT_EQ(daemon.Text().find("went on no user message"), std::string::npos) << daemon.Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

TEST_F(ClaudeJobTest, AStopThatKeepsTheSessionLetsTheNextDaemonResumeItAfterTheBanner) {
  server_.AnswerInvocations("AgentRegisteredAcked", [](const signalr::HubMessage&) {
    return std::optional(test_server::InvocationAnswer{R"({"registered":true})", {}});
  });
  server_.AnswerInvocations("BeginSourceResume", [](const signalr::HubMessage&) {
    return std::optional(test_server::InvocationAnswer{R"({"token":"lease-1","refusal":null,"lease_seconds":30})", {}});
  });
  server_.AnswerInvocations("RenewHandoffTakeover", [](const signalr::HubMessage&) {
    return std::optional(test_server::InvocationAnswer{"true", {}});
  });
  // A prompt the stand-in answers with text alone.
  LaunchOnceRecordingIsKnown("Say ok");
  std::optional<std::string> key;
  {
    DaemonProcess daemon(Options());
    ASSERT_TRUE(WaitUntil([&] { return (key = ClaimedKey()).has_value(); },
                          testing_support::kDaemonConnectLimit + kClaudeStepLimit))
        << daemon.Text();
    // The turn is in the program's transcript and the agent's entry names
    // its session.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::optional<fs::path> transcript = Transcript(*key);
          return transcript && LineHolding(*transcript, "\"text\":\"ok\"").has_value() &&
                 ResumeFileText(".json").find("\"vendor_session\":\"" + *key) != std::string::npos;
        },
        kClaudeStepLimit))
        << daemon.Text() << "\n" << ResumeFileText(".json");

    const testing_support::ChildResult stopped =
        testing_support::RunChild({DRAV_CTL_BINARY, Socket(), "stop", "keep"}, {.timeout = kClaudeStepLimit});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
    EXPECT_EQ(daemon.WaitForExit(kClaudeStepLimit), 0) << daemon.Text();
  }
  // The session is kept for resume, with the program's screen saved beside
  // it.
  const std::string kept = ResumeFileText(".json");
  EXPECT_NE(kept.find("\"state\":\"Resuming\""), std::string::npos) << kept;
  EXPECT_FALSE(ResumeFileText(".ring").empty());
  EXPECT_FALSE(ProcessRunsWith({"--session-id", *key}));

  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Resume: agent agent-1 resumed its own session",
                                 testing_support::kDaemonConnectLimit + kClaudeStepLimit))
      << daemon.Text();
  // The program runs again in its own session, and an attach shows the old
  // screen, then the banner, then the resumed program's own output.
  EXPECT_TRUE(WaitUntil([&] { return ProcessRunsWith({"--resume", *key}); }, kClaudeStepLimit)) << daemon.Text();
  std::string replay;
  ASSERT_TRUE(WaitUntil(
      [&] {
        replay = AttachReplay();
        const size_t banner = replay.find(kRestartBanner);
        return banner != std::string::npos && replay.size() > banner + kRestartBanner.size() + 64;
      },
      kClaudeStepLimit))
      << replay << daemon.Text();
  EXPECT_GT(replay.find(kRestartBanner), 0u) << replay;
  EXPECT_TRUE(WaitUntil(
      [&] { return ResumeFileText(".json").find("\"state\":\"Running\"") != std::string::npos; },
      testing_support::kDaemonEventLimit))
      << ResumeFileText(".json");

  // A stop that ends agents leaves nothing behind.
  const testing_support::ChildResult ended =
      testing_support::RunChild({DRAV_CTL_BINARY, Socket(), "stop", "end"}, {.timeout = kClaudeStepLimit});
  EXPECT_EQ(ended.exit_code, 0) << ended.stdout_text << ended.stderr_text;
  EXPECT_EQ(daemon.WaitForExit(kClaudeStepLimit), 0) << daemon.Text();
  EXPECT_FALSE(ProcessRunsWith({"--resume", *key}));
  EXPECT_EQ(ResumeFileText(".json"), "");
}

}  // namespace
}  // namespace drav
