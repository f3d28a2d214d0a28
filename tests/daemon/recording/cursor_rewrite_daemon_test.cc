// A Cursor agent transcript recorded by the built daemon and rewritten under
// it: cut below the acknowledged offset, or changed in place (same length)
// in the 4096 bytes before it. The session is quarantined with the zone
// named in its marker and the log, the recording stops, and nothing more of
// the transcript is sent, also by a daemon started again over the same root.
// A marker that cannot be written still quarantines the session for the
// daemon's life (its end spills nothing, a spooled tail is dropped), and is
// written as soon as it can be.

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

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/contracts/cursor/cursor_marker_records.h"
#include "core/json/codec.h"
#include "core/recording/transcript_spool.h"
#include "tests/support/daemon_process.h"
#include "tests/support/debug_ticks.h"
#include "tests/support/recording_daemon_test.h"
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

// Both arguments go into the JSON as they are, without escaping, so they must hold no quote,
// backslash or control character. The returned line has no newline: the appends below add it
// themselves, and the byte offsets computed in the tests count one extra byte per line for it.
std::string CursorRewriteLine(std::string_view role, std::string_view text) {
  return R"({"role":")" + std::string(role) + R"(","message":{"content":[{"type":"text","text":")" + std::string(text) +
         R"("}]}})";
}

// A file that is missing or can't be opened reads as an empty string rather than an error, so the
// helpers and failure messages built on this need no check of their own.
std::string CursorRewriteFileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The reason a session's quarantine marker holds; empty when it holds none.
std::string CursorQuarantineReason(const fs::path& path) {
  // A missing file gives empty text, which fails to parse, so no marker, a malformed marker and a
  // marker without a reason all come back as "". That lets a test poll this until it turns
  // non-empty.
  Result<CursorQuarantineMarker> marker = json::Read<CursorQuarantineMarker>(CursorRewriteFileText(path));
  return marker ? marker->reason.value_or("") : std::string();
}

// How many of the daemon's lines hold `fragment`.
size_t CursorRewriteLinesWith(const DaemonProcess& daemon, std::string_view fragment) {
  // Counts lines, not occurrences: a line that holds the fragment twice adds one.
  size_t count = 0;
  for (const std::string& line : daemon.Lines()) count += line.find(fragment) != std::string::npos;
  return count;
}

class CursorRewriteDaemonTest : public testing_support::RecordingDaemonTest {
 protected:
  // The session id is the file's stem, and the tests cut, patch and append to this same path while
  // the daemon runs.
  fs::path TranscriptOf(const std::string& session) const {
    return root_ / "home" / ".cursor" / "projects" / "work-repo" / "agent-transcripts" / (session + ".jsonl");
  }
  // The parent folder of this path matters too: the last test puts a plain file there to make the
  // marker impossible to write.
  fs::path MarkerOf(const std::string& session) const {
    return root_ / "config" / "cursor-quarantine" / (session + ".json");
  }
  // The hub is compared with the earlier snapshot after this returns, because a daemon that has
  // exited can send nothing more. The exit code must be 0; a failure prints the daemon's whole
  // output and lets the test go on.
  static void Stop(DaemonProcess& daemon) {
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  }
};

// Two daemons run in turn over one root. The first sees the cut and writes the marker; the second
// has to respect that marker even though the transcript has by then grown past the old offset.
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
  auto daemon = StartRecordingDaemon(server.base_url());
  Record(*daemon, terminal, server.base_url());
  // The cut must wait until all four lines have arrived, since the reason expected below names the
  // full file length as the checkpoint offset.
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return hub.Lines(session).size() == 4; }, testing_support::kDaemonEventLimit))
      << daemon->Text();
  // A copy of line numbers and texts. Comparing the whole map later catches a changed line as well
  // as an added one.
  const std::map<int32_t, std::string> sent = hub.Lines(session);

  // The length is taken before the cut because the marker names both values. With one newline per
  // line the file is 72 + 77 + 72 + 77 = 298 bytes, so the cut leaves 149, exactly the first two
  // lines. What remains is well-formed, and the shorter length is what gives the cut away.
  const auto length = static_cast<int64_t>(fs::file_size(TranscriptOf(session)));
  fs::resize_file(TranscriptOf(session), static_cast<uintmax_t>(length / 2));
  ASSERT_TRUE(daemon->WaitForLine(
      "cursor_transcript_rewrite_detected: discarding unsent batch and exiting (session quarantined)",
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::string marker = CursorRewriteFileText(MarkerOf(session));
  // The reason is compared whole, so the zone and both lengths are fixed by it: 149 for the file
  // and 298 for the checkpoint. The escaped bytes are a UTF-8 dash.
  EXPECT_EQ(CursorQuarantineReason(MarkerOf(session)),
            "cursor_transcript_rewrite_detected: session " + session + " zone=shrink \xE2\x80\x94 file length " +
                std::to_string(length / 2) + " is now shorter than the last checkpoint offset " +
                std::to_string(length))
      << marker;
  // The time differs from run to run, so just the presence of the member is checked.
  EXPECT_NE(marker.find(R"("quarantined_at":")"), std::string::npos) << marker;

  // Lines appended now are never sent: not by this daemon's final drain,
  // nor by one started again over the same root.
  {
    // Five lines of 73 bytes bring the file from 149 to 514 bytes, beyond the old offset of 298.
    // From here on a length comparison alone would no longer show that the transcript was cut.
    std::ofstream out(TranscriptOf(session), std::ios::app);
    for (int i = 0; i < 5; ++i) out << CursorRewriteLine("user", "after " + std::to_string(i)) << "\n";
  }
  Stop(*daemon);
  EXPECT_EQ(hub.Lines(session), sent);
  daemon = StartRecordingDaemon(server.base_url());
  Record(*daemon, terminal, server.base_url());
  // Waiting for this line proves that the second daemon took the session up again after the four
  // recorded lines. Without it the comparison below could pass merely because the recording had
  // not started yet.
  ASSERT_TRUE(daemon->WaitForLine("resuming from line 4", testing_support::kDaemonEventLimit)) << daemon->Text();
  // The temporary stream closes at the end of the statement, so the line is in the file before the
  // daemon is told to stop.
  std::ofstream(TranscriptOf(session), std::ios::app) << CursorRewriteLine("user", "later") << "\n";
  Stop(*daemon);
  EXPECT_EQ(hub.Lines(session), sent) << daemon->Text();
  // The whole marker is compared, its time included, so even rewriting it with the same reason
  // would fail here.
  EXPECT_EQ(CursorRewriteFileText(MarkerOf(session)), marker) << "the first reason stays";
}

// Here the file never gets shorter, so the length can't reveal the rewrite; the hash over the
// bytes before the checkpoint has to.
TEST_F(CursorRewriteDaemonTest, ASameLengthRewriteBeforeTheAcknowledgedOffsetFailsThePriorZone) {
  const std::string session = "d1a2b3c4d5e6477889900aabbccddeef";
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  const std::vector<std::string> lines = {CursorRewriteLine("user", "first question"),
                                          CursorRewriteLine("assistant", "first answer")};
  TerminalRecordingSession terminal(root_, session, TerminalTranscript("cursor", TranscriptOf(session), lines));
  auto daemon = StartRecordingDaemon(server.base_url());
  Record(*daemon, terminal, server.base_url());
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return hub.Lines(session).size() == 2; }, testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::map<int32_t, std::string> sent = hub.Lines(session);

  // "first answer" becomes "final answer" in place, and a line is appended.
  const size_t at = lines[0].size() + 1 + lines[1].find("first");
  // Opened without truncation, and "final" is as long as "first", so the write changes five bytes
  // and leaves the length at 163.
  const int fd = ::open(TranscriptOf(session).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "final", 5, static_cast<off_t>(at)), 5);
  ::close(fd);
  // The file now grows from 163 to 233 bytes, which by length alone looks like an ordinary new
  // turn.
  std::ofstream(TranscriptOf(session), std::ios::app) << CursorRewriteLine("user", "next") << "\n";
  ASSERT_TRUE(daemon->WaitForLine(
      "cursor_transcript_rewrite_detected: discarding unsent batch and exiting (session quarantined)",
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  // The two bytes added are the newlines: 79 + 82 + 2 = 163, the end of the second line. The line
  // appended after the patch does not count, as it was never acknowledged.
  const size_t offset = lines[0].size() + lines[1].size() + 2;
  EXPECT_EQ(CursorQuarantineReason(MarkerOf(session)),
            "cursor_transcript_rewrite_detected: session " + session +
                " zone=prior_zone \xE2\x80\x94 trailing-4096-byte hash at checkpoint offset " + std::to_string(offset) +
                " no longer reproduces");
  Stop(*daemon);
  // Neither the patched answer nor the appended line may have reached the hub.
  EXPECT_EQ(hub.Lines(session), sent);
}

// With no marker on disk, what keeps the session quarantined is the running daemon's own memory.
// The test first checks that state, then makes the folder possible and checks that the marker
// follows.
TEST_F(CursorRewriteDaemonTest, ASessionWhoseMarkerCannotBeWrittenStaysQuarantinedWhileTheDaemonRuns) {
  // The daemon below is given a debug tick for draining the spool, so the test is skipped, with
  // the reason, where such ticks are unavailable.
  if (std::string unavailable = testing_support::DebugTicksUnavailable(); !unavailable.empty()) {
    GTEST_SKIP() << unavailable;
  }
  const std::string session = "e1a2b3c4d5e6477889900aabbccddeef";
  // A file where the marker folder goes: no marker can be written.
  fs::create_directories(root_ / "config");
  fs::permissions(root_ / "config", fs::perms::owner_all);
  const fs::path blocker = root_ / "config" / "cursor-quarantine";
  std::ofstream(blocker) << "not a folder";
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.auth().AcceptClientCredentials("machine-rec", "secret-rec");
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) {
    lines.push_back(CursorRewriteLine(i % 2 == 0 ? "user" : "assistant", "turn " + std::to_string(i)));
  }
  TerminalRecordingSession terminal(root_, session, TerminalTranscript("cursor", TranscriptOf(session), lines));
  // Started directly instead of through StartRecordingDaemon so that the drain tick can be set to
  // 2000 ms. The client id and its secret must match the pair the server was told to accept above.
  DaemonProcess daemon(
      DaemonProcessOptions{.args = {"--name", "rec"},
                           .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()},
                                                                    {"DRAV_DAEMON_RECORDING", "1"},
                                                                    {"DRAV_CLIENT_ID", "machine-rec"},
                                                                    {"DRAV_CLIENT_SECRET", "secret-rec"},
                                                                    {"DRAV_DEBUG_SPOOL_DRAIN_TICK_MS", "2000"},
                                                                    {"DRAV_WATCHER_DIR", std::nullopt}}),
                           .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  Record(daemon, terminal, server.base_url());
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return hub.Lines(session).size() == 4; }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  const std::map<int32_t, std::string> sent = hub.Lines(session);

  const auto length = static_cast<int64_t>(fs::file_size(TranscriptOf(session)));
  fs::resize_file(TranscriptOf(session), static_cast<uintmax_t>(length / 2));
  // Ends before the cause, so it matches whatever error the system reports. It is used again at
  // the end to count the failures.
  const std::string failed = "cursor_quarantine_marker_write_failed: session " + session + ": ";
  ASSERT_TRUE(daemon.WaitForLine(
      "cursor_transcript_rewrite_detected: discarding unsent batch and exiting (session quarantined)",
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  ASSERT_TRUE(daemon.WaitForLine(failed, testing_support::kDaemonEventLimit)) << daemon.Text();
  // Without a marker the recording's own end still finds it quarantined.
  ASSERT_TRUE(daemon.WaitForLine("Cursor session " + session + " is quarantined; skipping shutdown-tail spool",
                                 testing_support::kDaemonEventLimit))
      << daemon.Text();
  // The marker's parent is a plain file here; the lookup reports "not found" for that rather than
  // throwing.
  EXPECT_FALSE(fs::exists(MarkerOf(session)));

  // A tail spooled for the session (by an earlier run) is dropped, never
  // sent; asked about the session, the daemon writes the marker now that
  // the folder can be made, with the first reason.
  fs::remove(blocker);
  // The blocker is removed before the tail is spooled, so the marker can already be written when
  // the daemon comes to that tail.
  const ConfigRoot config((root_ / "config").string());
  // The test writes into the daemon's own spool. The partition is chosen by server URL, so it must
  // be the URL the daemon was started with.
  const TranscriptSpool transcripts(SpoolPartition::Server(config.Path("transcript-spool"), server.base_url()),
                                    SystemClock(), TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
  // Line number 4 follows the four lines already sent, counted from 0, so a tail that got through
  // would show up as a new line.
  ASSERT_EQ(transcripts.Append(session, TranscriptSpool::BuildTranscriptSpoolBatch(
                                            session, std::nullopt, "cursor", {CursorRewriteLine("user", "spooled")},
                                            {4}, std::nullopt, false, std::nullopt)),
            TranscriptAppendResult::kAppended);
  // Both effects are awaited together, as either may become visible first: the tail leaves the
  // spool and the marker gains a reason.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return !transcripts.HasBacklog(session) && !CursorQuarantineReason(MarkerOf(session)).empty(); },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_TRUE(CursorQuarantineReason(MarkerOf(session))
                  .starts_with("cursor_transcript_rewrite_detected: session " + session + " zone=shrink "))
      << CursorRewriteFileText(MarkerOf(session));
  // The raw request bodies are searched, not just the lines the hub kept, so an attempt to send
  // the tail would be noticed even if the hub had not stored it.
  for (const test_server::IngestRequest& request : server.transcript_ingest().Requests()) {
    EXPECT_EQ(request.body.find("spooled"), std::string::npos) << request.path << " " << request.body;
  }
  // Stopped before the log lines are counted, so no failure can be logged between the two counts
  // below.
  Stop(daemon);
  EXPECT_EQ(hub.Lines(session), sent) << daemon.Text();
  // Each failure is logged at error level.
  EXPECT_EQ(CursorRewriteLinesWith(daemon, "fail: drav.Recording.CursorMarkers[1442289787]"),
            CursorRewriteLinesWith(daemon, failed))
      << daemon.Text();
}

}  // namespace
}  // namespace drav
