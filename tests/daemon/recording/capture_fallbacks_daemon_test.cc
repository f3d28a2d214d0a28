// What a recorded terminal session's lines become through the built daemon
// (DRAV_DAEMON_RECORDING=1) when capture or the canonical route fails: a
// line that cannot be redacted arrives as the capture-loss marker and
// nothing of its text survives; a server that refuses canonical batches as
// unsupported, or fails two from the same line, gets the lines raw.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::IsolatedDaemonEnvironment;
using testing_support::TerminalRecordingSession;
namespace fs = std::filesystem;

constexpr char kFallbackSession[] = "3e4f5a6b7c8d4e9f8a7b6c5d4e3f2a10";
constexpr char kFallbackSecret[] = "Zq7s3cr3tV4lu3wtLoss";

class CaptureFallbacksDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // Starts a daemon against `server` and has it record `lines`; false when
  // it did not take the session.
  bool Record(test_server::TestHubServer& server, const fs::path& root, const std::vector<std::string>& lines) {
    session_ = std::make_unique<TerminalRecordingSession>(root, kFallbackSession, lines);
    daemon_ = std::make_unique<DaemonProcess>(DaemonProcessOptions{
        .args = {"--name", "rec"},
        .env = IsolatedDaemonEnvironment(root, {{"DRAV_URL", server.base_url()},
                                                {"DRAV_DAEMON_RECORDING", "1"},
                                                {"CLAUDE_CONFIG_DIR", session_->ClaudeHome().string()},
                                                {"DRAV_WATCHER_DIR", std::nullopt}}),
        .new_session = true});
    if (!daemon_->WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit)) return false;
    const RecordTerminalSourceDto request = session_->Request(server.base_url());
    std::string answer;
    const bool asked = testing_support::WaitUntil([&] {
      answer = TerminalRecordingSession::Ask((root / "daemons" / "rec.sock").string(), request);
      return answer != "not_yet";
    });
    return asked && answer == "recording";
  }
  void Stop() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitForExit(std::chrono::seconds(60)), 0) << daemon_->Text();
  }

  std::unique_ptr<TerminalRecordingSession> session_;
  std::unique_ptr<DaemonProcess> daemon_;
};

std::vector<std::string> FallbackLines() {
  return {R"({"type":"user","message":{"role":"user","content":"hello"}})",
          R"({"type":"assistant","message":{"content":"answer 1"}})",
          R"({"type":"assistant","message":{"content":"answer 2"}})"};
}

TEST_F(CaptureFallbacksDaemonTest, ALineThatCannotBeRedactedArrivesAsTheCaptureLossMarker) {
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  // Not JSON, and too long to be redacted as plain text.
  const std::string lost = "export API_KEY=" + std::string(kFallbackSecret) + " " + std::string(70'000, 'x');
  std::vector<std::string> lines = FallbackLines();
  lines.insert(lines.begin() + 1, lost);
  ASSERT_TRUE(Record(server, root_, lines)) << daemon_->Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(kFallbackSession).size() == lines.size(); }))
      << daemon_->Text();

  const std::map<int32_t, std::string> held = hub.Lines(kFallbackSession);
  EXPECT_EQ(held.at(1), R"({"type":"drav_capture_loss","version":1,"reason":"malformed_input",)"
                        R"("input_utf16_length":)" + std::to_string(lost.size()) +
                            R"(,"input_utf8_bytes":)" + std::to_string(lost.size()) + "}");
  EXPECT_EQ(held.at(0), lines[0]);
  EXPECT_EQ(held.at(3), lines[3]);
  for (const test_server::ReceivedMessage& received : server.Records().messages) {
    EXPECT_EQ(received.record.find(kFallbackSecret), std::string::npos);
  }
  EXPECT_EQ(daemon_->Text().find(kFallbackSecret), std::string::npos);
  Stop();
}

TEST_F(CaptureFallbacksDaemonTest, ARefusedCanonicalRouteSendsTheLinesRawUntilTheNextConnect) {
  struct Case {
    std::string name;
    std::vector<test_server::RecordingAnswer> answers;
    bool unsupported;
    std::string line;
  };
  const std::vector<Case> cases{
      {"unsupported", {test_server::RecordingAnswer::kAccept}, true,
       "The server refused a canonical batch as unsupported; sending raw lines until the next connect"},
      {"two failures",
       {test_server::RecordingAnswer::kServerError, test_server::RecordingAnswer::kServerError},
       false,
       "Canonical batches from line 0 failed twice; sending raw lines until the next connect"},
  };
  const std::vector<std::string> lines = FallbackLines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_server::TestHubServer server;
    ASSERT_TRUE(server.Start());
    test_server::TestRecordingHub hub(server);
    hub.SetCapabilities(test_server::CapabilityAnswer::kCanonical);
    hub.ScriptCanonicalBatches(c.answers, c.unsupported);
    ASSERT_TRUE(Record(server, root_ / c.name, lines)) << daemon_->Text();
    EXPECT_TRUE(daemon_->WaitForLine(c.line)) << daemon_->Text();
    ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(kFallbackSession).size() == lines.size(); }))
        << daemon_->Text();
    const test_server::ServerRecords records = server.Records();
    EXPECT_EQ(test_server::CountMessages(records, signalr::MessageType::kInvocation, "SendCanonicalBatch"),
              c.answers.size());
    EXPECT_GE(test_server::CountMessages(records, signalr::MessageType::kInvocation, "SendTranscriptBatch2"), 1u);
    const std::map<int32_t, std::string> held = hub.Lines(kFallbackSession);
    for (int32_t n = 0; n < static_cast<int32_t>(lines.size()); ++n) EXPECT_EQ(held.at(n), lines[n]) << n;
    Stop();
  }
}

}  // namespace
}  // namespace drav
