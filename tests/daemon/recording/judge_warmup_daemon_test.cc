// The policy judge's read-ahead through the built daemon: the loopback test
// server launches a hosted Claude Code agent whose stand-in `claude` writes
// a transcript in which the person refused a command, and the daemon, once
// it records the session and finds the session's policy snapshot enabling
// the judge, leaves the scan state for the session's judgements: the
// transcript read to its end, the typed turn, the refused call with its tool
// and target.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::WaitUntil;

class JudgeWarmupDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(ClaudeHome());
    // This directory must exist before the next statement, because an ofstream creates a file but
    // not its parent directories.
    fs::create_directories(root_ / "records");
    // The stand-in writes every line at once.
    std::ofstream(root_ / "records" / "continue") << "";
    repo_ = sandbox_.InitRepo("repo");
    ASSERT_TRUE(server_.Start());
    // The id and secret here must match DRAV_CLIENT_ID and DRAV_CLIENT_SECRET in Options.
    server_.auth().AcceptClientCredentials("machine-judge", "secret-judge");
    registered_.emplace(server_);
    hub_.emplace(server_);
  }
  void TearDown() override {
    // A missing pid file reads as an empty string and program_ stays empty until the test has
    // taken the start token, so a test that failed early signals nothing. The token guards against
    // a reused pid: the kill reaches only the process the token was taken from.
    const std::string pid = ReadAll(root_ / "records" / "claude.pid");
    if (!pid.empty() && program_) ProcessTree::SignalIfSame(std::stoi(pid), *program_, SIGKILL);
    ScratchDirTest::TearDown();
  }

  // Gives an empty string for a file that cannot be opened, so callers that poll need no separate
  // check for existence.
  static std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path ClaudeHome() const { return root_ / "home" / ".claude"; }
  fs::path Config() const { return root_ / "config"; }

  fs::path Bin() const {
    return testing_support::FakeClaudeScript()
        .ExecTranscriptWriter("judged_session.jsonl", ClaudeHome(), root_ / "records")
        .Install(root_ / "bin");
  }

  testing_support::DaemonProcessOptions Options(const fs::path& bin) const {
    const char* path = std::getenv("PATH");
    return {.args = {"--name", "judge-warm"},
            .env = testing_support::IsolatedDaemonEnvironment(
                root_, {{"DRAV_URL", server_.base_url()},
                        {"DRAV_CLIENT_ID", "machine-judge"},
                        {"DRAV_CLIENT_SECRET", "secret-judge"},
                        {"DRAV_DAEMON_RECORDING", "1"},
                        {"CLAUDE_CONFIG_DIR", ClaudeHome().string()},
                        {"DRAV_WATCHER_DIR", std::nullopt},
                        {"PATH", bin.string() + ":" + (path ? path : "")}}),
            .new_session = true};
  }

  // The recorded session's id, once its claim file is there.
  std::optional<std::string> ClaimedSession() const {
    // The watchers directory may not exist yet while the test polls. With the error code the
    // iterator then equals the end and the result is nullopt, where the plain constructor would
    // throw.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(Config() / "watchers", ec)) {
      if (entry.path().extension() == ".claim") return entry.path().stem().string();
    }
    return std::nullopt;
  }

  // The session's policy, as the tool's hook leaves it for the session.
  void WriteSnapshot(const std::string& key, const std::string& yaml) const {
    fs::create_directories(Config() / "policy" / "sessions");
    boost::json::object document{{"scope", "User"}, {"source_path", "/u/approvals.yaml"}, {"content", yaml}};
    boost::json::object file{{"id", "snap-1"},
                             {"engine_version", "1"},
                             {"degraded", false},
                             {"degradations", boost::json::array()},
                             {"documents", boost::json::array{document}}};
    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    // The policy travels as YAML text inside the JSON document's content field.
    std::ofstream(Config() / "policy" / "sessions" / (key + ".json")) << boost::json::serialize(file);
  }

  // Uses the daemon's first answered WatcherDetach call as the signal to launch. The epoch is read
  // inside the handler, when the launch is sent, and not when the handler is registered.
  void LaunchOnceRecordingIsKnown() {
    server_.OnAnswered("WatcherDetach", [this, launched = std::make_shared<std::atomic<bool>>(false)](
                                            const signalr::HubMessage&) {
      // exchange returns the old value, so the first answer sees false and launches, while later
      // ones see true and leave. The flag is shared so that copies of the handler use the same
      // one.
      if (launched->exchange(true)) return;
      server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = "agent-1",
                                                                               .epoch = registered_->Epoch(),
                                                                               .seq = 1,
                                                                               .command_id = "cmd-1",
                                                                               .prompt = "hi",
                                                                               .vendor = "claude",
                                                                               .repo = repo_.string()})});
    });
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  test_server::TestHubServer server_;
  // Optional because both are built from a server that SetUp has already started. They are
  // declared after server_, so they are destroyed before it.
  std::optional<test_server::RegisteredDaemon> registered_;
  std::optional<test_server::TestRecordingHub> hub_;
  std::optional<std::string> program_;
};

TEST_F(JudgeWarmupDaemonTest, ARecordedSessionWhosePolicyEnablesTheJudgeIsReadAhead) {
  LaunchOnceRecordingIsKnown();
  DaemonProcess daemon(Options(Bin()));
  std::optional<std::string> session;
  // The assignment inside the condition keeps the id for the rest of the test. The two limits are
  // added because the daemon has to connect before the launch and its recording can happen.
  ASSERT_TRUE(WaitUntil([&] { return (session = ClaimedSession()).has_value(); },
                        testing_support::kDaemonConnectLimit + testing_support::kDaemonEventLimit))
      << daemon.Text();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_ / "records" / "claude.pid"); }, testing_support::kDaemonEventLimit));
  program_ = ProcessStartToken::ForPid(std::stoi(ReadAll(root_ / "records" / "claude.pid")));

  // Once the program wrote its whole transcript, the session's policy
  // appears under the hook's key (the session id without its hyphens); the
  // read-ahead looked at the start of the recording and looks again on its
  // schedule (1, 3, 7 and 15 s in).
  std::optional<fs::path> written;
  // Waiting for all four lines before the policy appears keeps the transcript from growing later,
  // which the comparison of offset and file size below relies on.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        // Advancing with an error code keeps a directory that changes during the walk from
        // throwing; the poll simply tries again.
        for (auto it = fs::recursive_directory_iterator(ClaudeHome() / "projects", ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
          if (ec) break;
          if (it->path().filename() == *session + ".jsonl") written = it->path();
        }
        if (!written) return false;
        const std::string text = ReadAll(*written);
        // Counts line ends, so a last line that is still being written does not count as complete.
        return std::count(text.begin(), text.end(), '\n') == 4;
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  std::string key = *session;
  std::erase(key, '-');
  WriteSnapshot(key, "version: 1\njudge: {mode: unmatched}\n");
  const fs::path state = Config() / "policy" / "judge" / (key + ".json");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(state); }, testing_support::kDaemonEventLimit))
      << daemon.Text();

  const boost::json::object scan = boost::json::parse(ReadAll(state)).as_object();
  const std::string transcript(scan.at("transcript").as_string());
  EXPECT_EQ(transcript, written->string()) << scan;
  ASSERT_EQ(scan.at("cursors").as_array().size(), 1u) << scan;
  // An offset equal to the file size means that no byte of the transcript was left unread.
  EXPECT_EQ(scan.at("cursors").as_array()[0].at("offset").as_int64(),
            static_cast<int64_t>(fs::file_size(transcript)));
  // Comparing the serialized text also pins that there is one turn, that it has no further fields,
  // and the order of its keys.
  EXPECT_EQ(boost::json::serialize(scan.at("turns")),
            R"([{"id":"7c000001-1c2d-4e5f-8a9b-000000000001","prompt_id":"prompt-1"}])");
  const boost::json::array& refusals = scan.at("refusals").as_array();
  ASSERT_EQ(refusals.size(), 1u) << scan;
  EXPECT_EQ(refusals[0].at("call_id"), "toolu_01Clean");
  EXPECT_EQ(refusals[0].at("tool_name"), "Bash");
  EXPECT_EQ(refusals[0].at("target"), "rm -rf build");
  EXPECT_EQ(refusals[0].at("timestamp"), "2026-03-02T10:00:03.000Z");
  struct stat info {};
  ASSERT_EQ(::stat(state.c_str(), &info), 0);
  // The mask drops the file type bits: a regular file with mode 0100600 gives 0600, readable and
  // writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace drav
