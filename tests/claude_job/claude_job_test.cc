// The real Claude Code, hosted by the built daemon with DRAV_DAEMON_RECORDING=1
// against the loopback test server, with the model API played by a loopback
// stand-in and a scratch home that holds only the program's first-run state
// and a dummy key. The server launches a session in a borrowed repository;
// the launch prompt reaches the model, the program runs the Bash echo of a
// planted token and closes the turn, and the daemon records the program's
// own transcript to the test hub with the token redacted, until the final
// drain after the server stops the agent. Run by scripts/claude-job, which
// installs the pinned package and names its program in DRAV_CLAUDE_PATH;
// never part of the default test run.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "tests/claude_job/claude_model_stand_in.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing_support::ClaudeModelStandIn;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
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
// A bearer token the stand-in never checks; nothing real. The daemon keeps
// ANTHROPIC_API_KEY from the programs it hosts, so the program gets its key
// as ANTHROPIC_AUTH_TOKEN.
constexpr char kDummyToken[] = "dummy-token-for-the-loopback-stand-in";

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
    SeedFirstRunState();
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-claude", "secret-claude");
    registered_.emplace(server_);
    hub_.emplace(server_);
  }

  static std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path ClaudeHome() const { return root_ / "home" / ".claude"; }
  fs::path Watchers() const { return root_ / "config" / "watchers"; }

  // What a person's first run leaves behind: onboarding done, the
  // repository trusted; and the person's own rule that lets `echo` run
  // unasked, whatever the program's default permission mode makes of it.
  void SeedFirstRunState() const {
    json::object project{{"hasTrustDialogAccepted", true}, {"allowedTools", json::array{}}};
    const json::object state{{"hasCompletedOnboarding", true},
                             {"theme", "dark"},
                             {"projects", {{repo_.string(), std::move(project)}}}};
    std::ofstream(ClaudeHome() / ".claude.json") << json::serialize(state);
    std::ofstream(ClaudeHome() / "settings.json") << R"json({"permissions":{"allow":["Bash(echo:*)"]}})json";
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
                        {"CLAUDE_CONFIG_DIR", ClaudeHome().string()},
                        {"TMPDIR", (root_ / "tmp").string()},
                        {"ANTHROPIC_AUTH_TOKEN", kDummyToken},
                        {"ANTHROPIC_BASE_URL", model_.BaseUrl()},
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
  void LaunchOnceRecordingIsKnown() {
    server_.OnAnswered("WatcherDetach", [this, launched = std::make_shared<std::atomic<bool>>(false)](
                                            const signalr::HubMessage&) {
      if (launched->exchange(true)) return;
      json::value command = json::parse(test_server::BorrowedLaunchCommand({.agent_id = "agent-1",
                                                                             .epoch = registered_->Epoch(),
                                                                             .seq = 1,
                                                                             .command_id = "cmd-1",
                                                                             .prompt = kPrompt,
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

  std::string program_;
  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  ClaudeModelStandIn model_{kPrompt, kPlantedToken};
  test_server::TestHubServer server_;
  std::optional<test_server::RegisteredDaemon> registered_;
  std::optional<test_server::TestRecordingHub> hub_;
};

TEST_F(ClaudeJobTest, AHostedSessionOfTheRealProgramIsRecordedRedactedAndDrained) {
  LaunchOnceRecordingIsKnown();
  DaemonProcess daemon(Options());

  std::optional<std::string> key;
  ASSERT_TRUE(WaitUntil([&] { return (key = ClaimedKey()).has_value(); },
                        testing_support::kDaemonConnectLimit + kClaudeStepLimit))
      << daemon.Text();

  // The launch prompt reaches the model; the program runs the echo and
  // sends its result back, and keeps the turn in its own transcript.
  ASSERT_TRUE(WaitUntil([&] { return !model_.ToolResultRequests().empty(); }, kClaudeStepLimit))
      << daemon.Text() << "\nmodel calls: " << model_.Requests().size();
  EXPECT_FALSE(model_.PromptRequests().empty());
  EXPECT_NE(model_.ToolResultRequests().front().find(kPlantedToken), std::string::npos)
      << "the echo did not run: " << model_.ToolResultRequests().front();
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
  std::string hub_key = *key;
  std::erase(hub_key, '-');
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
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(Watchers() / (*key + ".claim")) && ReadAll(sources) == "[]"; },
                        testing_support::kDaemonEventLimit))
      << ReadAll(sources);
  const test_server::RecordingReport report = hub_->Report(hub_key);
  EXPECT_TRUE(report.duplicates.empty()) << ::testing::PrintToString(hub_->BatchLog());
  EXPECT_TRUE(report.changed_event_ids.empty());

  // The planted token is in the program's transcript, and nowhere the daemon
  // wrote or sent; "[REDACTED]" stands in its place at the server.
  EXPECT_NE(ReadAll(*transcript).find(kPlantedToken), std::string::npos);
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
      EXPECT_EQ(ReadAll(it->path()).find(kPlantedToken), std::string::npos) << it->path();
    }
  }
  // The typed prompt has its user message: no stamp is dropped.
  EXPECT_EQ(daemon.Text().find("went on no user message"), std::string::npos) << daemon.Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
