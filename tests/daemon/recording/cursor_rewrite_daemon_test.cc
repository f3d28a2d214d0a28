// A Cursor agent transcript recorded by the built daemon and rewritten under
// it: cut below the acknowledged offset, or changed in place (same length)
// in the 4096 bytes before it. The session is quarantined with the zone
// named in its marker and the log, the recording stops, and nothing more of
// the transcript is sent, also by a daemon started again over the same root.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/contracts/cursor_marker_records.h"
#include "core/json/codec.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::IsolatedDaemonEnvironment;
using testing_support::TerminalRecordingSession;
using testing_support::TerminalTranscript;

std::string CursorRewriteLine(std::string_view role, std::string_view text) {
  return R"({"role":")" + std::string(role) + R"(","message":{"content":[{"type":"text","text":")" + std::string(text) +
         R"("}]}})";
}

std::string CursorRewriteFileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The reason a session's quarantine marker holds; empty when it holds none.
std::string CursorQuarantineReason(const fs::path& path) {
  Result<CursorQuarantineMarker> marker = json::Read<CursorQuarantineMarker>(CursorRewriteFileText(path));
  return marker ? marker->reason.value_or("") : std::string();
}

class CursorRewriteDaemonTest : public testing_support::ScratchDirTest {
 protected:
  fs::path TranscriptOf(const std::string& session) const {
    return root_ / "home" / ".cursor" / "projects" / "work-repo" / "agent-transcripts" / (session + ".jsonl");
  }
  fs::path MarkerOf(const std::string& session) const {
    return root_ / "config" / "cursor-quarantine" / (session + ".json");
  }
  std::unique_ptr<DaemonProcess> Start(test_server::TestHubServer& server) const {
    auto daemon =
        std::make_unique<DaemonProcess>(testing_support::RecordingDaemonOptions(root_, server.base_url(), "rec"));
    EXPECT_TRUE(daemon->WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit))
        << daemon->Text();
    return daemon;
  }
  void Record(DaemonProcess& daemon, const TerminalRecordingSession& session, test_server::TestHubServer& server) {
    const RecordTerminalSourceDto request = session.Request(server.base_url());
    ASSERT_EQ(TerminalRecordingSession::AskOnceDecided((root_ / "daemons" / "rec.sock").string(), request), "recording")
        << daemon.Text();
  }
  static void Stop(DaemonProcess& daemon) {
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  }
};

TEST_F(CursorRewriteDaemonTest, ATranscriptCutBelowTheAcknowledgedOffsetIsQuarantinedForGood) {
  const std::string session = "c1a2b3c4d5e6477889900aabbccddeef";
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) {
    lines.push_back(CursorRewriteLine(i % 2 == 0 ? "user" : "assistant", "turn " + std::to_string(i)));
  }
  TerminalRecordingSession terminal(root_, session, TerminalTranscript("cursor", TranscriptOf(session), lines));
  auto daemon = Start(server);
  Record(*daemon, terminal, server);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(session).size() == 4; },
                                         testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::map<int32_t, std::string> sent = hub.Lines(session);

  const auto length = static_cast<int64_t>(fs::file_size(TranscriptOf(session)));
  fs::resize_file(TranscriptOf(session), static_cast<uintmax_t>(length / 2));
  ASSERT_TRUE(daemon->WaitForLine(
      "cursor_transcript_rewrite_detected: discarding unsent batch and exiting (session quarantined)",
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::string marker = CursorRewriteFileText(MarkerOf(session));
  EXPECT_EQ(CursorQuarantineReason(MarkerOf(session)),
            "cursor_transcript_rewrite_detected: session " + session + " zone=shrink \xE2\x80\x94 file length " +
                std::to_string(length / 2) + " is now shorter than the last checkpoint offset " +
                std::to_string(length))
      << marker;
  EXPECT_NE(marker.find(R"("quarantined_at":")"), std::string::npos) << marker;

  // Lines appended now are never sent: not by this daemon's final drain,
  // nor by one started again over the same root.
  {
    std::ofstream out(TranscriptOf(session), std::ios::app);
    for (int i = 0; i < 5; ++i) out << CursorRewriteLine("user", "after " + std::to_string(i)) << "\n";
  }
  Stop(*daemon);
  EXPECT_EQ(hub.Lines(session), sent);
  daemon = Start(server);
  Record(*daemon, terminal, server);
  ASSERT_TRUE(daemon->WaitForLine("resuming from line 4", testing_support::kDaemonEventLimit)) << daemon->Text();
  std::ofstream(TranscriptOf(session), std::ios::app) << CursorRewriteLine("user", "later") << "\n";
  Stop(*daemon);
  EXPECT_EQ(hub.Lines(session), sent) << daemon->Text();
  EXPECT_EQ(CursorRewriteFileText(MarkerOf(session)), marker) << "the first reason stays";
}

TEST_F(CursorRewriteDaemonTest, ASameLengthRewriteBeforeTheAcknowledgedOffsetFailsThePriorZone) {
  const std::string session = "d1a2b3c4d5e6477889900aabbccddeef";
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  const std::vector<std::string> lines = {CursorRewriteLine("user", "first question"),
                                          CursorRewriteLine("assistant", "first answer")};
  TerminalRecordingSession terminal(root_, session, TerminalTranscript("cursor", TranscriptOf(session), lines));
  auto daemon = Start(server);
  Record(*daemon, terminal, server);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(session).size() == 2; },
                                         testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::map<int32_t, std::string> sent = hub.Lines(session);

  // "first answer" becomes "final answer" in place, and a line is appended.
  const size_t at = lines[0].size() + 1 + lines[1].find("first");
  const int fd = ::open(TranscriptOf(session).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "final", 5, static_cast<off_t>(at)), 5);
  ::close(fd);
  std::ofstream(TranscriptOf(session), std::ios::app) << CursorRewriteLine("user", "next") << "\n";
  ASSERT_TRUE(daemon->WaitForLine(
      "cursor_transcript_rewrite_detected: discarding unsent batch and exiting (session quarantined)",
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  const size_t offset = lines[0].size() + lines[1].size() + 2;
  EXPECT_EQ(CursorQuarantineReason(MarkerOf(session)),
            "cursor_transcript_rewrite_detected: session " + session +
                " zone=prior_zone \xE2\x80\x94 trailing-4096-byte hash at checkpoint offset " + std::to_string(offset) +
                " no longer reproduces");
  Stop(*daemon);
  EXPECT_EQ(hub.Lines(session), sent);
}

}  // namespace
}  // namespace drav
