// The pinned Codex CLI launched by the built daemon over app-server against
// the loopback test server, with the Responses API played by a loopback
// stand-in (tests/codex_job/codex_responses_stand_in.h) and a scratch home
// whose config.toml names it as the model provider, with a dummy key. The
// server launches a session in a borrowed repository: the launch prompt
// reaches the model, the CLI asks approval of a command outside its
// sandbox, the server allows it through its interaction, the command runs
// and the turn closes; the CLI's rollout is recorded. Run by
// scripts/codex-job, which installs the CLI and names it in
// DRAV_CODEX_PATH; never part of the default test run.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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
#include <vector>

#include "tests/codex_job/codex_responses_stand_in.h"
#include "tests/support/binary_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_acp_hub.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::CodexResponsesStandIn;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::WaitUntil;

// A hang guard for one step of the real CLI's work; never a measure of
// speed.
constexpr std::chrono::seconds kCodexTurnStepLimit{120};
constexpr char kCodexTurnPrompt[] = "Make the granted file";
constexpr char kCodexGrantedFile[] = "granted-by-the-server";
// Nothing real: the stand-in never checks it.
constexpr char kCodexStandInKey[] = "dummy-key-for-the-loopback-stand-in";
// The server's launches name the transport, as a server does once it read
// the daemon's advertisement: a launch sent as soon as the daemon registers
// can reach it before the Codex probe has answered.
const std::pair<std::string, std::string> kOverAppServer{"expected_runtime_transport", "\"app-server\""};

class CodexAppServerTurnJobTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    const char* program = std::getenv("DRAV_CODEX_PATH");
    ASSERT_TRUE(program != nullptr && *program != '\0')
        << "DRAV_CODEX_PATH names no Codex CLI: run this binary through scripts/codex-job";
    program_ = program;
    repo_ = fs::canonical(sandbox_.InitRepo("repo"));
    model_.emplace(kCodexTurnPrompt, "touch " + (repo_ / kCodexGrantedFile).string());
    fs::create_directories(CodexHome());
    std::ofstream(CodexHome() / "config.toml") << "model = \"gpt-5.2\"\n"
                                                  "model_provider = \"stand-in\"\n"
                                                  "[model_providers.stand-in]\n"
                                                  "name = \"loopback stand-in\"\n"
                                                  "base_url = \""
                                               << model_->BaseUrl()
                                               << "\"\n"
                                                  "env_key = \"CODEX_STAND_IN_KEY\"\n"
                                                  "wire_api = \"responses\"\n";
    // Our hooks, as a person's setup wires them: the daemon launches Codex
    // only into a home whose hooks report to it.
    std::string groups = R"({"hooks":[{"type":"command","command":"drav hook --codex"}]})";
    std::ofstream(CodexHome() / "hooks.json") << R"({"hooks":{"SessionStart":[)" << groups << R"(],"Stop":[)" << groups
                                              << R"(],"PermissionRequest":[)" << groups << "]}}";
    // The daemon hosts Codex over app-server.
    fs::create_directories(root_ / "config");
    std::ofstream(root_ / "config" / "experimental.json") << R"({"default":{"codex-app-server":true}})";
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-codex", "secret-codex");
  }

  fs::path CodexHome() const { return root_ / "home" / ".codex"; }

  static std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  DaemonProcessOptions Options() const {
    return {.args = {"--name", "codex-job"},
            .env = testing_support::IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server_.base_url()},
                                                                      {"DRAV_CLIENT_ID", "machine-codex"},
                                                                      {"DRAV_CLIENT_SECRET", "secret-codex"},
                                                                      {"DRAV_DAEMON_RECORDING", "1"},
                                                                      {"DRAV_CODEX_PATH", program_},
                                                                      {"DRAV_WATCHER_DIR", std::nullopt},
                                                                      {"CODEX_HOME", CodexHome().string()},
                                                                      {"CODEX_STAND_IN_KEY", kCodexStandInKey}}),
            .new_session = true};
  }

  // What the daemon and the server exchanged, for a failure's message.
  std::string Exchanged() const {
    std::string out;
    for (const auto& m : server_.Records().messages) out += m.message.target + " " + m.record.substr(0, 600) + "\n";
    return out;
  }
  std::vector<std::string> Invocations(std::string_view target) const {
    std::vector<std::string> found;
    for (const auto& m : server_.Records().messages) {
      if (m.message.target == target) found.push_back(m.record);
    }
    return found;
  }
  bool HasInvocation(std::string_view target) const { return !Invocations(target).empty(); }

  // The CLI's rollouts under its home.
  std::vector<fs::path> Rollouts() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(CodexHome() / "sessions", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() == ".jsonl") found.push_back(it->path());
    }
    return found;
  }

  std::string Socket() const { return (root_ / "daemons" / "codex-job.sock").string(); }

  // The text of the agent's resume entry; empty while there is none.
  std::string ResumeEntryText() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_ / "daemons", ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      if (it->path().parent_path().filename() != "resume" || it->path().extension() != ".json") continue;
      const std::string text = ReadAll(it->path());
      if (text.find("\"agent_id\":\"codex-1\"") != std::string::npos) return text;
    }
    return "";
  }

  // The session ids of the events batches the server got.
  std::vector<std::string> EventSessions(const test_server::TestAcpHub& acp) const {
    std::vector<std::string> sessions;
    for (const test_server::AcpEventsBatch& batch : acp.Batches()) sessions.push_back(batch.acp_session_id);
    return sessions;
  }

  std::string program_;
  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  std::optional<CodexResponsesStandIn> model_;
  test_server::TestHubServer server_;
  std::optional<test_server::RegisteredDaemon> registered_;
};

TEST_F(CodexAppServerTurnJobTest, ALaunchOverAppServerRunsAWholeTurnWithAnApprovalTheServerGave) {
  // The server allows a permission with its first allowing option.
  test_server::TestAcpHub acp(server_);
  test_server::LaunchAfterRegistration(server_, {.agent_id = "codex-1",
                                                 .command_id = "cmd-codex-1",
                                                 .prompt = kCodexTurnPrompt,
                                                 .vendor = "codex",
                                                 .repo = repo_.string(),
                                                 .members = {kOverAppServer}});
  DaemonProcess daemon(Options());

  // The launch prompt reaches the model; the CLI asks before it runs the
  // command outside its sandbox.
  ASSERT_TRUE(WaitUntil([&] { return !model_->PromptRequests().empty() || HasInvocation("LaunchFailed"); },
                        testing_support::kDaemonConnectLimit + kCodexTurnStepLimit))
      << daemon.Text() << "\nmodel calls: " << model_->RequestCount() << "\n" << Exchanged();
  ASSERT_FALSE(HasInvocation("LaunchFailed")) << Exchanged();
  ASSERT_TRUE(WaitUntil([&] { return !model_->CallOutputRequests().empty(); }, kCodexTurnStepLimit))
      << daemon.Text() << "\n" << Exchanged();
  const std::vector<std::string> asked = Invocations("AcpRequestInteraction");
  ASSERT_EQ(asked.size(), 1u) << Exchanged();
  EXPECT_NE(asked[0].find(kCodexGrantedFile), std::string::npos) << asked[0];
  EXPECT_TRUE(fs::exists(repo_ / kCodexGrantedFile)) << model_->CallOutputRequests().front();
  ASSERT_TRUE(WaitUntil([&] { return HasInvocation("AcpSessionEvents"); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  // The CLI keeps the turn in its rollout.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const fs::path& rollout : Rollouts()) {
          if (ReadAll(rollout).find(CodexResponsesStandIn::kClosingText) != std::string::npos) return true;
        }
        return false;
      },
      kCodexTurnStepLimit))
      << daemon.Text();
  // The server has the session's events, numbered from 0 without a gap:
  // the prompt, the approved call and its result, the closing text.
  std::vector<std::string> kinds;
  EXPECT_TRUE(WaitUntil(
      [&] {
        kinds.clear();
        for (const test_server::AcpEventsBatch& batch : acp.Batches()) {
          for (const std::string& kind : batch.kinds) kinds.push_back(kind);
        }
        return std::find(kinds.begin(), kinds.end(), "assistant_text") != kinds.end();
      },
      testing_support::kDaemonEventLimit))
      << Exchanged();
  int64_t next = 0;
  for (const test_server::AcpEventsBatch& batch : acp.Batches()) {
    for (const int64_t seq : batch.seqs) EXPECT_EQ(seq, next++) << test_server::DescribeEventsBatch(batch);
  }
  for (const char* kind : {"session_started", "user_message", "tool_call", "tool_result", "assistant_text"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind << "\n" << Exchanged();
  }

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

TEST_F(CodexAppServerTurnJobTest, AStopThatKeepsTheSessionLetsTheNextDaemonResumeItsThread) {
  server_.AnswerInvocations("BeginSourceResume", [](const signalr::HubMessage&) {
    return std::optional(test_server::InvocationAnswer{R"({"token":"lease-1","refusal":null,"lease_seconds":30})", {}});
  });
  server_.AnswerInvocations("RenewHandoffTakeover", [](const signalr::HubMessage&) {
    return std::optional(test_server::InvocationAnswer{"true", {}});
  });
  test_server::TestAcpHub acp(server_);
  registered_.emplace(server_);
  // The server launches the agent once; a prompt the stand-in answers with
  // text alone.
  server_.OnAnswered("WatcherDetach", [this, launched = std::make_shared<std::atomic<bool>>(false)](
                                          const signalr::HubMessage&) {
    if (launched->exchange(true)) return;
    server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = "codex-1",
                                                                             .epoch = registered_->Epoch(),
                                                                             .seq = 1,
                                                                             .command_id = "cmd-codex-1",
                                                                             .prompt = "Say ok",
                                                                             .vendor = "codex",
                                                                             .repo = repo_.string(),
                                                                             .members = {kOverAppServer}})});
  });
  std::string thread;
  {
    DaemonProcess daemon(Options());
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::vector<std::string> sessions = EventSessions(acp);
          if (!sessions.empty()) thread = sessions.front();
          return !thread.empty() && ResumeEntryText().find("\"vendor_session\":\"" + thread) != std::string::npos &&
                 model_->RequestCount() > 0;
        },
        testing_support::kDaemonConnectLimit + kCodexTurnStepLimit))
        << daemon.Text() << "\n" << ResumeEntryText() << "\n" << Exchanged();
    const testing_support::ChildResult stopped =
        testing_support::RunChild({DRAV_CTL_BINARY, Socket(), "stop", "keep"}, {.timeout = kCodexTurnStepLimit});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
    EXPECT_EQ(daemon.WaitForExit(kCodexTurnStepLimit), 0) << daemon.Text();
  }
  const std::string kept = ResumeEntryText();
  EXPECT_NE(kept.find("\"state\":\"Resuming\""), std::string::npos) << kept;
  const size_t batches_before = acp.Batches().size();
  int64_t last_seq = -1;
  for (const test_server::AcpEventsBatch& batch : acp.Batches()) {
    if (!batch.seqs.empty()) last_seq = batch.seqs.back();
  }
  const size_t calls_before = model_->RequestCount();

  // The next daemon brings the agent back in the CLI's own thread: the
  // thread's events go on from the next number, and the model gets the
  // thread so far with the notice of the restart.
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Resume: agent codex-1 resumed its own session",
                                 testing_support::kDaemonConnectLimit + kCodexTurnStepLimit))
      << daemon.Text() << "\n" << Exchanged();
  EXPECT_TRUE(WaitUntil(
      [&] { return ResumeEntryText().find("\"state\":\"Running\"") != std::string::npos; },
      testing_support::kDaemonEventLimit))
      << ResumeEntryText();
  std::vector<std::string> kinds_after;
  ASSERT_TRUE(WaitUntil(
      [&] {
        kinds_after.clear();
        const std::vector<test_server::AcpEventsBatch> batches = acp.Batches();
        for (size_t i = batches_before; i < batches.size(); ++i) {
          EXPECT_EQ(batches[i].acp_session_id, thread) << test_server::DescribeEventsBatch(batches[i]);
          for (const std::string& kind : batches[i].kinds) kinds_after.push_back(kind);
        }
        return std::find(kinds_after.begin(), kinds_after.end(), "assistant_text") != kinds_after.end();
      },
      kCodexTurnStepLimit))
      << Exchanged() << daemon.Text();
  const std::vector<test_server::AcpEventsBatch> batches = acp.Batches();
  ASSERT_GT(batches.size(), batches_before);
  for (size_t i = batches_before; i < batches.size(); ++i) {
    if (batches[i].seqs.empty()) continue;
    EXPECT_EQ(batches[i].seqs.front(), last_seq + 1) << test_server::DescribeEventsBatch(batches[i]);
    break;
  }
  EXPECT_EQ(std::find(kinds_after.begin(), kinds_after.end(), "session_started"), kinds_after.end())
      << "a resumed thread is not a new session";
  const std::vector<std::string> bodies = model_->RequestBodies();
  ASSERT_GT(bodies.size(), calls_before);
  EXPECT_NE(bodies.back().find("Say ok"), std::string::npos) << "the thread so far";
  EXPECT_NE(bodies.back().find("interrupted by a drav daemon restart"), std::string::npos) << bodies.back();

  // A stop that ends agents leaves nothing behind.
  const testing_support::ChildResult ended =
      testing_support::RunChild({DRAV_CTL_BINARY, Socket(), "stop", "end"}, {.timeout = kCodexTurnStepLimit});
  EXPECT_EQ(ended.exit_code, 0) << ended.stdout_text << ended.stderr_text;
  EXPECT_EQ(daemon.WaitForExit(kCodexTurnStepLimit), 0) << daemon.Text();
  EXPECT_EQ(ResumeEntryText(), "");
}

}  // namespace
}  // namespace drav
