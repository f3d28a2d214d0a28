// The rewrite guard of a Cursor transcript inside a running recorder: a
// transcript changed between a pass's read and the re-read just before its
// send, and one changed far before the acknowledged offset, where only the
// full passes (the first and every 60th) look. Either way the pass that
// finds the change sends nothing, the session is quarantined with the zone
// that caught it, the recording stops, and nothing later is sent.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/contracts/cursor/cursor_marker_records.h"
#include "recording/cursor_rewrite_guard.h"
#include "tests/recording/recorder_test_fixture.h"

namespace drav {
namespace {

using testing_support::ClaudeUser;

// A stamper that changes the transcript the first time it is shown line
// `line`: after the pass that holds the line read it, before it is sent.
class RewritingStamper final : public IRowStamper {
 public:
  RewritingStamper(int32_t line, std::function<void()> rewrite) : line_(line), rewrite_(std::move(rewrite)) {}
  std::optional<LineStamp> Stamp(int32_t line_number, std::string_view) override {
    if (line_number == line_ && !rewritten) {
      rewritten = true;
      rewrite_();
    }
    return std::nullopt;
  }
  void Acknowledge(int32_t) override {}
  bool rewritten = false;

 private:
  int32_t line_;
  std::function<void()> rewrite_;
};

void WriteInPlace(const std::string& path, int64_t at, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

int64_t BytesOf(const std::vector<std::string>& lines) {
  int64_t bytes = 0;
  for (const std::string& line : lines) bytes += static_cast<int64_t>(line.size()) + 1;
  return bytes;
}

class CursorRewriteRecorderTest : public testing_support::RecorderTest {
 protected:
  std::optional<std::string> Reason(const std::string& session) const {
    const std::optional<CursorQuarantineMarker> marker = vendor_->cursor_markers.ReadMarker(session);
    if (!marker) return std::nullopt;
    return marker->reason;
  }
  std::vector<std::vector<int32_t>> SentNumbers(const std::string& session) const {
    std::vector<std::vector<int32_t>> sent;
    for (const TranscriptBatch& batch : transport_.batches) {
      if (batch.session_id == session) sent.push_back(Numbers(batch));
    }
    return sent;
  }
};

TEST_F(CursorRewriteRecorderTest, ARewriteBetweenTheReadAndTheReReadBeforeSendingDiscardsTheBatch) {
  const std::vector<std::string> acknowledged = {ClaudeUser("first question"), ClaudeUser("first answer")};
  const std::vector<std::string> appended = {ClaudeUser("second question"), ClaudeUser("second answer")};
  const int64_t offset = BytesOf(acknowledged);
  const int64_t length = BytesOf(appended);
  struct Case {
    std::string session;
    std::function<void(const std::string& path)> rewrite;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"in-place",
       [&](const std::string& path) {
         WriteInPlace(path, offset + static_cast<int64_t>(appended[0].find("second")), "SECOND");
       },
       "new_range \xE2\x80\x94 re-hash of byte range (offset " + std::to_string(offset) + ", length " +
           std::to_string(length) + ") no longer matches the hash taken when it was first read"},
      {"cut",
       [&](const std::string& path) {
         std::filesystem::resize_file(path, static_cast<uintmax_t>(offset + length / 2));
       },
       "new_range \xE2\x80\x94 re-read at offset " + std::to_string(offset) + " produced " +
           std::to_string(length / 2) + " bytes, fewer than the " + std::to_string(length) +
           " originally sampled (shrink)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    const RecordingSource source = Source("cursor", std::nullopt, c.session);
    Append(source.transcript_path, acknowledged);
    RewritingStamper stamper(2, [&] { c.rewrite(source.transcript_path); });
    stamps_in_use_ = std::ref(stamper);
    auto recorder = Make(source);
    stamps_in_use_.reset();
    Start(recorder);
    ASSERT_TRUE(AdvanceUntil([&] { return SentNumbers(c.session).size() == 1; }));
    EXPECT_EQ(SentNumbers(c.session)[0], (std::vector<int32_t>{0, 1}));

    Append(source.transcript_path, appended);
    ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 10));
    EXPECT_TRUE(stamper.rewritten);
    EXPECT_EQ(Reason(c.session), "cursor_transcript_rewrite_detected: session " + c.session + " zone=" + c.detail);
    EXPECT_TRUE(
        Logged("cursor_transcript_rewrite_detected: discarding unsent batch and exiting (session quarantined)"));

    // Nor does the recording's end send what the pass read, or more.
    Append(source.transcript_path, {ClaudeUser("third question")});
    EXPECT_TRUE(Finish(recorder));
    EXPECT_TRUE(Logged("Cursor session " + c.session + " is quarantined; skipping shutdown-tail spool"));
    EXPECT_EQ(SentNumbers(c.session).size(), 1u);
    recorder->Dispose();
  }
}

TEST_F(CursorRewriteRecorderTest, ARewriteFarBeforeTheAcknowledgedOffsetIsCaughtByTheNextFullPass) {
  const RecordingSource source = Source("cursor");
  std::vector<std::string> lines;
  for (int i = 0; i < 24; ++i) {
    lines.push_back(ClaudeUser("turn " + std::to_string(i) + " " + std::string(400, static_cast<char>('a' + i))));
  }
  Append(source.transcript_path, lines);
  const int64_t first_length = BytesOf(lines);
  auto recorder = Make(source);
  const auto started = clock_.SteadyNow();
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return transport_.batches.size() == 1; }));
  ASSERT_EQ(Numbers(transport_.batches[0]).size(), lines.size());

  // "turn 0" becomes "TURN 0", kilobytes before the 4096 bytes in front of
  // the acknowledged offset: the ordinary passes, which read from there on,
  // go on sending.
  const auto at = static_cast<int64_t>(lines[0].find("turn 0"));
  ASSERT_GT(first_length - CursorRewriteGuard::kPriorZoneBytes, at + 4096);
  WriteInPlace(source.transcript_path, at, "TURN 0");
  const std::string later = ClaudeUser("turn 24");
  Append(source.transcript_path, {later});
  ASSERT_TRUE(AdvanceUntil([&] { return transport_.batches.size() == 2; }, 10));
  EXPECT_EQ(Numbers(transport_.batches[1]), std::vector<int32_t>{24});
  EXPECT_FALSE(vendor_->cursor_markers.IsQuarantined("s1"));

  // The 60th pass reads the file from its first byte.
  ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 70));
  EXPECT_GE(clock_.SteadyNow() - started, std::chrono::seconds(57));
  EXPECT_LE(clock_.SteadyNow() - started, std::chrono::seconds(62));
  EXPECT_EQ(Reason("s1"),
            "cursor_transcript_rewrite_detected: session s1 zone=full_prefix \xE2\x80\x94 prefix hash at length " +
                std::to_string(first_length) + " no longer reproduces from a length-" +
                std::to_string(first_length + static_cast<int64_t>(later.size()) + 1) + " full re-read");
  EXPECT_TRUE(Logged("cursor_transcript_rewrite_detected: discarding unsent batch and exiting (session quarantined)"));
  Append(source.transcript_path, {ClaudeUser("turn 25")});
  EXPECT_TRUE(Finish(recorder));
  EXPECT_EQ(transport_.batches.size(), 2u);
}

}  // namespace
}  // namespace drav
