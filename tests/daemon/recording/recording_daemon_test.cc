// The recorder through the built daemon against the loopback test server,
// with DRAV_DAEMON_RECORDING=1 and a scratch home: a terminal session handed
// over on the control socket is recorded, and when its process dies the
// daemon posts the session's end to the server's hook once, spooling it when
// the server cannot take it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/control/local_frame.h"
#include "core/control/recording_messages.h"
#include "core/json/codec.h"
#include "core/json/json.h"
#include "core/process/process_start_token.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;
namespace fs = std::filesystem;

constexpr char kTerminalSessionId[] = "0d7e5c1a9b3f4e2d8c6a1b2c3d4e5f60";

class RecordingDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void TearDown() override {
    if (sleeper_ > 0) {
      ::kill(sleeper_, SIGKILL);
      int status = 0;
      ::waitpid(sleeper_, &status, 0);
    }
    ScratchDirTest::TearDown();
  }

  fs::path ClaudeHome() const { return root_ / "home" / ".claude"; }
  std::string Socket() const { return (root_ / "daemons" / "rec.sock").string(); }

  // A Claude Code session in the person's own terminal: its transcript, and
  // a process standing in for its program.
  RecordTerminalSourceDto TerminalSession(const std::string& server_url) {
    const fs::path transcript = ClaudeHome() / "projects" / "-work-repo" / (std::string(kTerminalSessionId) + ".jsonl");
    fs::create_directories(transcript.parent_path());
    std::ofstream(transcript) << R"({"type":"user","message":{"role":"user","content":"hello"}})" << "\n";
    sleeper_ = ::fork();
    if (sleeper_ == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    RecordTerminalSourceDto request;
    request.session_id = kTerminalSessionId;
    request.transcript_path = transcript.string();
    request.vendor = "claude";
    request.cwd = "/work/repo";
    request.profile = "default";
    request.server_url = server_url;
    request.config_dir = (root_ / "config").string();
    request.watcher_dir = (root_ / "config" / "watchers").string();
    request.claude_home = ClaudeHome().string();
    request.process_id = sleeper_;
    request.process_token = ProcessStartToken::ForPid(sleeper_).value_or("");
    return request;
  }

  std::string Ask(const RecordTerminalSourceDto& request) {
    testing_support::BlockingControlClient client(Socket());
    Result<std::string> payload = json::Write(request);
    if (!client.Send(FrameType::kRecordTerminalSource, payload ? *payload : std::string())) return "";
    std::optional<LocalFrame> reply = client.Read();
    return reply && reply->type == FrameType::kRecordSourceAck ? reply->text : std::string();
  }

  pid_t sleeper_ = -1;
};

TEST_F(RecordingDaemonTest, ATerminalSessionWhoseProcessDiesHasItsEndPostedAndSpooledOn503) {
  fs::create_directories(ClaudeHome());
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  const std::string end_path = "/hooks/session-end/claude";
  server.transcript_ingest().SetHookReply(end_path, 503);
  DaemonProcess daemon({.args = {"--name", "rec"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()},
                                                                 {"DRAV_DAEMON_RECORDING", "1"},
                                                                 {"CLAUDE_CONFIG_DIR", ClaudeHome().string()},
                                                                 {"DRAV_WATCHER_DIR", std::nullopt}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'rec'", std::chrono::seconds(60))) << daemon.Text();

  const RecordTerminalSourceDto request = TerminalSession(server.base_url());
  // "not_yet" until the server has said that it records.
  std::string answer;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    answer = Ask(request);
    return answer != "not_yet";
  })) << daemon.Text();
  ASSERT_EQ(answer, "recording") << daemon.Text();
  const fs::path claim = root_ / "config" / "watchers" / (std::string(kTerminalSessionId) + ".claim");
  std::ifstream claimed(claim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(claimed), {}), "terminal\nrec");
  // The recorder sent the transcript's line over the recording hub.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !hub.Lines(kTerminalSessionId).empty(); })) << daemon.Text();

  ::kill(sleeper_, SIGKILL);
  int status = 0;
  ::waitpid(sleeper_, &status, 0);
  sleeper_ = -1;
  ASSERT_TRUE(daemon.WaitForLine("has exited; finishing its recording", std::chrono::seconds(30))) << daemon.Text();
  const auto exit_seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon.WaitForLine("session-end POST returned HTTP 503; spooled for the next drain",
                                 std::chrono::seconds(90)))
      << daemon.Text();
  EXPECT_GE(std::chrono::steady_clock::now() - exit_seen, std::chrono::seconds(14));
  bool posted = false;
  for (const test_server::IngestRequest& received : server.transcript_ingest().Requests()) {
    if (received.path != end_path) continue;
    posted = true;
    EXPECT_NE(received.body.find(std::string("\"session_id\":\"") + kTerminalSessionId + "\""), std::string::npos);
    EXPECT_NE(received.body.find("\"reason\":\"parent_exited\""), std::string::npos) << received.body;
    EXPECT_NE(received.body.find("\"hook_event_name\":\"session_end\""), std::string::npos);
  }
  EXPECT_TRUE(posted);
  // The spooled end waits in the hook spool; the claim and list are gone.
  bool spooled = false;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "config" / "spool")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    const std::string text(std::istreambuf_iterator<char>(in), {});
    if (text.find("session-end/claude") != std::string::npos) spooled = true;
  }
  EXPECT_TRUE(spooled);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !fs::exists(claim); })) << daemon.Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
