#include <array>
#include <filesystem>

#include "core/async/thread_pool.h"
#include "recording/recorder_drain.h"
#include "recording/recorder_log.h"
#include "recording/redaction/capture_records.h"
#include "recording/redaction/transcript_capture.h"
#include "recording/transcript_batch_buffer.h"

namespace drav {
void RecorderDrain::MarkForImport(const std::string& reason) {
  if (parts_.claim.HasLostClaim()) return;
  if (!spool_.MarkNeedsImport(parts_.source.session_id, reason)) {
    parts_.log.Log(recorder_log::kLogImportMarkFailed, parts_.source.Key());
  }
}

boost::asio::awaitable<std::optional<TranscriptAppendResult>> RecorderDrain::SpoolUndeliveredTailAsync(
    int32_t from_line, std::chrono::nanoseconds budget, CancelToken cancel) {
  std::error_code missing;
  if (!std::filesystem::exists(parts_.transcript_path, missing) || !TranscriptAllowed(parts_.transcript_path)) {
    co_return std::nullopt;
  }
  const std::string& id = parts_.source.session_id;
  if (steps_->TailHeld()) co_return std::nullopt;
  Result<std::optional<NewTranscriptLines>> read = co_await ReadTailAsync(from_line, cancel);
  if (!read) {
    parts_.log.Log(recorder_log::kLogTailReadFailed, id, read.error().message);
    MarkForImport("shutdown tail: transcript could not be read: " + read.error().message);
    co_return TranscriptAppendResult::kMarkedNeedsImport;
  }
  if (!*read) {
    parts_.log.Log(recorder_log::kLogTailUnsettled, id);
    MarkForImport("shutdown tail: transcript kept being rewritten while it was read");
    co_return TranscriptAppendResult::kMarkedNeedsImport;
  }
  NewTranscriptLines lines = std::move(**read);
  if (parts_.state.commits.kind() == CommitObservation::Kind::kCovered) {
    parts_.state.commits = parts_.state.commits.Collect();
  }
  const std::optional<std::vector<ObservedCommit>> pending = parts_.state.commits.Pending();
  const bool has_commits = pending && !pending->empty();
  if (lines.lines.empty() && !has_commits) co_return std::nullopt;

  CapturedLines encoded = co_await EncodeTailAsync(lines, budget);
  const size_t count = static_cast<size_t>(encoded.consumed);
  std::optional<int32_t> cut_line;
  if (count < lines.lines.size()) cut_line = lines.line_numbers[count];
  if (parts_.claim.HasLostClaim()) co_return std::nullopt;

  TranscriptBatch batch;
  batch.session_id = id;
  batch.agent_id = parts_.source.agent_id;
  batch.vendor = parts_.source.vendor;
  batch.lines = std::move(encoded.lines);
  batch.line_numbers =
      std::vector<int32_t>(lines.line_numbers.begin(), lines.line_numbers.begin() + static_cast<std::ptrdiff_t>(count));
  batch.observed_commits = pending;
  const std::optional<std::string> transcript_path =
      steps_->SpoolsTranscriptPath() ? std::optional<std::string>(parts_.transcript_path) : std::nullopt;
  std::optional<std::string> commits_line;
  if (has_commits) {
    commits_line = TranscriptSpool::BuildTranscriptSpoolBatch(id, parts_.source.agent_id, parts_.source.vendor, {}, {},
                                                              pending, false, transcript_path);
  }
  const TailChunks spooled = SpoolTailChunks(batch, transcript_path, commits_line);
  if (spooled.end == TailChunks::End::kUncut) co_return TranscriptAppendResult::kMarkedNeedsImport;
  if (spooled.end == TailChunks::End::kClaimLost) co_return std::nullopt;
  co_return SettleTail(spooled.last, lines, cut_line, count);
}

boost::asio::awaitable<Result<std::optional<NewTranscriptLines>>> RecorderDrain::ReadTailAsync(int32_t from_line,
                                                                                               CancelToken cancel) {
  if (parts_.state.line_map) {
    co_return co_await rewritable_.ReadRewritableAsync(
        from_line, *parts_.state.line_map, &parts_.state.line_index,
        [this, cancel](int32_t line) { return ReadFromAsync(line, false, cancel); }, true, CancelToken());
  }
  Result<NewTranscriptLines> plain = co_await ReadFromAsync(from_line, false, CancelToken());
  if (!plain) co_return plain.error();
  co_return std::optional<NewTranscriptLines>(std::move(*plain));
}

boost::asio::awaitable<CapturedLines> RecorderDrain::EncodeTailAsync(const NewTranscriptLines& lines,
                                                                     std::chrono::nanoseconds budget) {
  const std::chrono::nanoseconds allowance = std::max<std::chrono::nanoseconds>(budget, kLeastSpillRedaction);
  std::array<int32_t, TranscriptCapture::kLossReasonCount> losses{};
  CapturedLines encoded = co_await RunOnPool([&] {
    const RedactionBudget redaction_budget(parts_.context.redaction_clock, allowance);
    return TranscriptCapture::EncodeTail(
        lines.lines, lines.line_numbers, redaction_budget,
        [this](int32_t number, std::string_view line) { return held_lines_.Redacted(number, line); },
        [&losses](RedactionLossReason reason, int32_t count) { losses[static_cast<size_t>(reason)] += count; });
  });
  for (size_t reason = 0; reason < losses.size(); ++reason) {
    if (losses[reason] == 0) continue;
    parts_.log.Log(recorder_log::kLogTailCaptureLoss, losses[reason],
                   CaptureLossMarker::ReasonName(static_cast<RedactionLossReason>(reason)));
  }
  co_return encoded;
}

RecorderDrain::TailChunks RecorderDrain::SpoolTailChunks(const TranscriptBatch& batch,
                                                         const std::optional<std::string>& transcript_path,
                                                         const std::optional<std::string>& commits_line) {
  const std::string& id = parts_.source.session_id;
  TailChunks spooled;
  if (batch.lines.empty() && !commits_line) return spooled;
  TranscriptChunks chunks = TranscriptBatchBuffer::Split(batch);
  int appended = 0;
  for (size_t index = 0;; ++index) {
    Result<std::optional<TranscriptBatch>> next = chunks.Next();
    if (!next) {
      parts_.log.Log(recorder_log::kLogTailUncut, id, next.error().message);
      MarkForImport("shutdown tail: " + next.error().message);
      spooled.end = TailChunks::End::kUncut;
      return spooled;
    }
    if (!*next) break;
    if (index > 0 && parts_.claim.HasLostClaim()) {
      spooled.end = TailChunks::End::kClaimLost;
      return spooled;
    }
    const TranscriptBatch chunk = std::move(**next);
    const std::string line = TranscriptSpool::BuildTranscriptSpoolBatch(
        id, chunk.agent_id, chunk.vendor, chunk.lines, chunk.line_numbers.value_or(std::vector<int32_t>{}),
        chunk.observed_commits, chunk.more_follows, transcript_path);
    const std::optional<std::string_view> reserve =
        chunk.more_follows && commits_line ? std::optional<std::string_view>(*commits_line) : std::nullopt;
    spooled.last = spool_.Append(id, line, reserve);
    if (*spooled.last != TranscriptAppendResult::kAppended) {
      if (appended > 0 && commits_line && !parts_.claim.HasLostClaim() &&
          spool_.Append(id, *commits_line) != TranscriptAppendResult::kAppended) {
        parts_.log.Log(recorder_log::kLogTailCommitsUnspooled, id);
      }
      break;
    }
    ++appended;
  }
  return spooled;
}

TranscriptAppendResult RecorderDrain::SettleTail(std::optional<TranscriptAppendResult> last,
                                                 const NewTranscriptLines& lines, std::optional<int32_t> cut_line,
                                                 size_t count) {
  const std::string& id = parts_.source.session_id;
  if (last == TranscriptAppendResult::kMarkedNeedsImport) {
    parts_.log.Log(recorder_log::kLogTailUnspooled, id);
    return TranscriptAppendResult::kMarkedNeedsImport;
  }
  if (last == TranscriptAppendResult::kIgnored) {
    parts_.log.Log(recorder_log::kLogTailNoSpoolPath, id);
    return TranscriptAppendResult::kIgnored;
  }
  if (cut_line) {
    parts_.log.Log(recorder_log::kLogTailCut, *cut_line, id, count);
    MarkForImport("shutdown tail: redaction of line " + std::to_string(*cut_line) + " timed out");
    if (held_lines_.Current() && held_lines_.Current()->line_number <= *cut_line) {
      held_lines_.Forget(*cut_line + 1);
      held_store_.Delete();
    }
    if (count > 0 && parts_.stamper) parts_.stamper->get().Acknowledge(*cut_line - 1);
    return TranscriptAppendResult::kMarkedNeedsImport;
  }
  if (held_lines_.Current() && held_lines_.Current()->line_number < lines.next_position) {
    held_lines_.Forget(lines.next_position);
    held_store_.Delete();
  }
  if (!lines.lines.empty() && parts_.stamper) parts_.stamper->get().Acknowledge(lines.line_numbers.back());
  parts_.log.Log(recorder_log::kLogTailSpooled, lines.lines.size(), id);
  return TranscriptAppendResult::kAppended;
}

}  // namespace drav
