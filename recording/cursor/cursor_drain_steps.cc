#include "recording/cursor/cursor_drain_steps.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "core/async/thread_pool.h"
#include "core/base/sha256_hex.h"
#include "core/fs/shared_read.h"
#include "core/recording/transcript_line_index.h"
#include "recording/transcript_reader.h"

namespace drav {

boost::asio::awaitable<Result<std::optional<NewTranscriptLines>>> CursorDrainSteps::ReadAsync(bool final,
                                                                                              CancelToken cancel) {
  using Answer = Result<std::optional<NewTranscriptLines>>;
  pass_.reset();
  const int32_t pass = passes_ + 1;
  const bool full = pass == 1 || pass % 60 == 0;
  const int64_t offset = state_->byte_offset;
  const int32_t first_line = parts_.state.lines_processed;
  const TranscriptSnapshotRequest snapshot{
      .read_from = full ? 0 : std::max<int64_t>(offset - CursorRewriteGuard::kPriorZoneBytes, 0),
      .start_line_offset = offset};
  const IncompleteFinalLinePolicy policy =
      final ? IncompleteFinalLinePolicy::kAcceptCompleteRecord : IncompleteFinalLinePolicy::kHoldBack;
  Result<NewTranscriptLines> read = co_await TranscriptReader::ReadNewCompleteLinesAsync(
      parts_.transcript_path, first_line, policy, cancel, snapshot);
  if (!read) co_return Answer(read.error());
  passes_ = pass;
  const std::string_view bytes = read->snapshot_bytes ? std::string_view(*read->snapshot_bytes) : std::string_view();
  const int64_t start = read->snapshot_start_offset;
  const int64_t length = read->snapshot_byte_length;
  const bool passed = co_await RunOnPool([&] {
    if (!guard_.VerifyNotShrunk(length, offset)) return false;
    if (!guard_.VerifyPriorZone(guard_.HashPriorZone(bytes, start))) return false;
    if (offset < length) {
      guard_.RecordNewRangeRead(offset, length - offset, bytes.substr(static_cast<size_t>(offset - start)));
    }
    return !full || guard_.VerifyFullPrefix(Sha256Hex(bytes), length, bytes);
  });
  if (!passed) {
    OnRewriteDetected();
    co_return Answer(std::optional<NewTranscriptLines>());
  }
  pass_ = Pass{.bytes = std::move(*read->snapshot_bytes), .start = start, .offset = offset, .first_line = first_line};
  read->snapshot_bytes.reset();
  co_return Answer(std::optional<NewTranscriptLines>(std::move(*read)));
}

boost::asio::awaitable<bool> CursorDrainSteps::VerifyTailAsync(CancelToken cancel) {
  if (!pass_) co_return true;
  const Pass& pass = *pass_;
  const int64_t length = pass.start + static_cast<int64_t>(pass.bytes.size()) - pass.offset;
  if (length <= 0) co_return true;
  const bool passed = co_await RunOnPool([&] {
    std::string again(static_cast<size_t>(length), '\0');
    size_t got = 0;
    if (auto fd = OpenRegularFileForRead(parts_.transcript_path)) {
      while (got < again.size()) {
        Result<size_t> n = TranscriptLineIndex::ReadAt(fd->get(), pass.offset + static_cast<int64_t>(got),
                                                       again.data() + got, again.size() - got);
        if (!n || *n == 0) break;
        got += *n;
      }
    }
    again.resize(got);
    return guard_.VerifyNewRange(again, pass.offset, length);
  });
  if (cancel.IsCancelled()) co_return false;
  if (!passed) OnRewriteDetected();
  co_return passed;
}

void CursorDrainSteps::Commit(int32_t next_line) {
  if (!pass_) return;
  const Pass& pass = *pass_;
  if (next_line < pass.first_line) return;
  const std::string_view bytes(pass.bytes);
  const std::string_view from_offset = bytes.substr(static_cast<size_t>(pass.offset - pass.start));
  const int64_t committed =
      TranscriptReader::ByteOffsetForAckedLines(from_offset, pass.offset, next_line - pass.first_line);
  state_->byte_offset = committed;
  const int64_t zone = std::min(CursorRewriteGuard::kPriorZoneBytes, committed);
  guard_.SetCheckpoint(CursorRewriteGuard::Checkpoint{
      .offset = committed,
      .sha256 =
          Sha256Hex(bytes.substr(static_cast<size_t>(committed - zone - pass.start), static_cast<size_t>(zone)))});
}

void CursorDrainSteps::FrontierBeyondTranscript(int32_t line) {
  const std::string& session = parts_.source.session_id;
  markers_.Quarantine(session, "cursor_transcript_rewrite_detected: session " + session +
                                   " zone=resume_frontier — server-acknowledged line " + std::to_string(line) +
                                   " exceeds the local transcript's line count");
}

void CursorDrainSteps::OnRewriteDetected() {
  pass_.reset();
  parts_.log.Log(recorder_log::kLogCursorRewriteExit);
  parts_.stop.Cancel();
}

}  // namespace drav
