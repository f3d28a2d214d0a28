#include <array>
#include <cstdio>
#include <filesystem>

#include "core/async/thread_pool.h"
#include "recording/redaction/capture_records.h"
#include "recording/redaction/transcript_capture.h"
#include "recording/transcript_batch_buffer.h"
#include "recording/transcript_line_text.h"
#include "recording/transcript_recorder.h"

namespace drav {
namespace {

bool CanonicalVendor(const std::string& vendor) { return vendor == "claude" || vendor == "opencode"; }

}  // namespace

void TranscriptRecorder::ReleaseHeldBuffer() {
  state_.real_turn_seen = true;
  state_.buffered_lines.clear();
  state_.buffered_line_numbers.clear();
}

void TranscriptRecorder::MarkForImport(const std::string& reason) {
  if (HasLostClaim()) return;
  if (!spool_.MarkNeedsImport(source_.session_id, reason)) {
    log_.Warn("Could not mark " + source_.Key() + " for import: the marker was not written");
  }
}

boost::asio::awaitable<Result<void>> TranscriptRecorder::FinishAsync(CancelToken cancel) {
  auto self = shared_from_this();
  struct Unsubscribing {
    TranscriptRecorder& recorder;
    ~Unsubscribing() { recorder.Unsubscribe(); }
  } unsubscribing{*this};
  if (HasLostClaim()) co_return Result<void>();
  const Clock::SteadyTime stop_time = stop_requested_at_.value_or(time_.SteadyNow());
  if (Main() && !state_.real_turn_seen) {
    held_lines_.Load();
    if (held_lines_.Current()) ReleaseHeldBuffer();
  }
  FollowMovedTranscript();
  if (Main() && !state_.real_turn_seen && TranscriptAllowed(transcript_path_)) {
    const int32_t file_line =
        state_.line_map ? state_.line_map->ToFile(state_.lines_processed) : state_.lines_processed;
    const bool real_turn = co_await RunOnPool([&] {
      return TranscriptLineText::UnsentLinesHoldRealTurn(transcript_path_, file_line, source_.vendor, parse_log_);
    });
    if (real_turn) {
      Log("Session ended below the buffering threshold with a real turn; draining it");
      ReleaseHeldBuffer();
      titles_.StartInitialTitleIfDue(shared_from_this());
    }
  }
  if (!Main() || state_.real_turn_seen) {
    Log("Draining remaining lines...");
    const bool complete = co_await TranscriptReader::WaitForFinalLineCompletionAsync(
        transcript_path_, time_, TranscriptReader::kFinalLineAttempts, TranscriptReader::kFinalLineDelayMs, cancel);
    FollowMovedTranscript();
    std::vector<std::string> result = co_await DrainNewLinesGatedAsync(true, cancel);
    if (HasLostClaim()) co_return Result<void>();
    if (state_.final_line_held || (cancel.IsCancelled() && !complete)) {
      Log("Final transcript line still incomplete at consume time; held back and flagging needs-import");
      left_lines_ = true;
      MarkForImport("shutdown final drain: last transcript line never completed (no newline, unparseable)");
    }
    FollowMovedTranscript();
    const std::chrono::nanoseconds spill_budget = kSpillBudget - (time_.SteadyNow() - stop_time);
    const std::optional<TranscriptAppendResult> spilled =
        co_await SpoolUndeliveredTranscriptTailAsync(state_.lines_processed, spill_budget, cancel);
    if (spilled && *spilled != TranscriptAppendResult::kAppended) left_lines_ = true;
    co_await context_.housekeeping->AfterFinalDrainAsync(state_, result, stop_time, cancel);
    if (cancel.IsCancelled()) Log("Final housekeeping cut off");
  } else {
    Log("Session ended with no real turn (" + std::to_string(state_.buffered_lines.size()) +
        " line(s) buffered); not sending its lines");
  }
  co_await titles_.FinishAsync(stop_time, server_stop_requested_, background_, cancel);
  if (HasLostClaim()) co_return Result<void>();
  if (transport_.IsConnected()) {
    TimeLimit limit = co_await TimeLimit::Start(time_, kDrainCompleteBound, cancel);
    Result<void> signaled = co_await transport_.DrainCompleteAsync(source_, limit.Token());
    if (signaled) {
      Log("Drain complete signaled to server");
    } else {
      Log("Failed to signal drain complete: " + signaled.error().message);
    }
  }
  co_return Result<void>();
}

boost::asio::awaitable<std::optional<TranscriptAppendResult>> TranscriptRecorder::SpoolUndeliveredTranscriptTailAsync(
    int32_t from_line, std::chrono::nanoseconds budget, CancelToken cancel) {
  std::error_code missing;
  if (!std::filesystem::exists(transcript_path_, missing) || !TranscriptAllowed(transcript_path_)) {
    co_return std::nullopt;
  }
  const std::string& id = source_.session_id;
  if (source_.vendor == "cursor" && markers_.IsQuarantined(id)) {
    Log("Cursor session " + id +
        " is quarantined; skipping shutdown-tail spool (no line-number path may keep feeding a corrupted cursor)");
    co_return std::nullopt;
  }
  Result<std::optional<NewTranscriptLines>> read = std::optional<NewTranscriptLines>();
  if (state_.line_map) {
    read = co_await rewritable_.ReadRewritableAsync(
        from_line, *state_.line_map, &state_.line_index,
        [this, cancel](int32_t line) { return ReadFromAsync(line, false, cancel); }, true, CancelToken());
  } else {
    Result<NewTranscriptLines> plain = co_await ReadFromAsync(from_line, false, CancelToken());
    if (plain) {
      read = std::optional<NewTranscriptLines>(std::move(*plain));
    } else {
      read = plain.error();
    }
  }
  if (!read) {
    Log("Shutdown-tail spool: failed to read transcript for " + id + ": " + read.error().message);
    MarkForImport("shutdown tail: transcript could not be read: " + read.error().message);
    co_return TranscriptAppendResult::kMarkedNeedsImport;
  }
  if (!*read) {
    Log("Shutdown-tail spool: transcript for " + id + " kept changing under every read");
    MarkForImport("shutdown tail: transcript kept being rewritten while it was read");
    co_return TranscriptAppendResult::kMarkedNeedsImport;
  }
  NewTranscriptLines lines = std::move(**read);
  if (state_.commits.kind() == CommitObservation::Kind::kCovered) state_.commits = state_.commits.Collect();
  const std::optional<std::vector<ObservedCommit>> pending = state_.commits.Pending();
  const bool has_commits = pending && !pending->empty();
  if (lines.lines.empty() && !has_commits) co_return std::nullopt;

  const std::chrono::nanoseconds allowance = std::max<std::chrono::nanoseconds>(budget, kLeastSpillRedaction);
  std::array<int32_t, TranscriptCapture::kLossReasonCount> losses{};
  CapturedLines encoded = co_await RunOnPool([&] {
    const RedactionBudget redaction_budget(*context_.redaction_clock, allowance);
    return TranscriptCapture::EncodeTail(
        lines.lines, lines.line_numbers, redaction_budget,
        [this](int32_t number, std::string_view line) { return held_lines_.Redacted(number, line); },
        [&losses](RedactionLossReason reason, int32_t count) { losses[static_cast<size_t>(reason)] += count; });
  });
  for (size_t reason = 0; reason < losses.size(); ++reason) {
    if (losses[reason] == 0) continue;
    Log("Shutdown capture loss: " + std::to_string(losses[reason]) + " record(s), " +
        std::string(CaptureLossMarker::ReasonName(static_cast<RedactionLossReason>(reason))));
  }
  const size_t count = static_cast<size_t>(encoded.consumed);
  std::optional<int32_t> cut_line;
  if (count < lines.lines.size()) cut_line = lines.line_numbers[count];
  if (HasLostClaim()) co_return std::nullopt;

  TranscriptBatch batch;
  batch.session_id = id;
  batch.agent_id = source_.agent_id;
  batch.vendor = source_.vendor;
  batch.lines = std::move(encoded.lines);
  batch.line_numbers = std::vector<int32_t>(lines.line_numbers.begin(), lines.line_numbers.begin() + static_cast<std::ptrdiff_t>(count));
  batch.observed_commits = pending;
  const std::optional<std::string> transcript_path =
      CanonicalVendor(source_.vendor) ? std::optional<std::string>(transcript_path_) : std::nullopt;
  std::optional<std::string> commits_line;
  if (has_commits) {
    commits_line = TranscriptSpool::BuildTranscriptSpoolBatch(id, source_.agent_id, source_.vendor, {}, {}, pending,
                                                              false, transcript_path);
  }
  std::optional<TranscriptAppendResult> last;
  if (!batch.lines.empty() || has_commits) {
    TranscriptChunks chunks = TranscriptBatchBuffer::Split(batch);
    int appended = 0;
    for (size_t index = 0;; ++index) {
      Result<std::optional<TranscriptBatch>> next = chunks.Next();
      if (!next) {
        Log("Shutdown-tail spool: the tail of " + id + " could not be cut into spool lines: " + next.error().message);
        MarkForImport("shutdown tail: " + next.error().message);
        co_return TranscriptAppendResult::kMarkedNeedsImport;
      }
      if (!*next) break;
      if (index > 0 && HasLostClaim()) co_return std::nullopt;
      const TranscriptBatch chunk = std::move(**next);
      const std::string line = TranscriptSpool::BuildTranscriptSpoolBatch(
          id, chunk.agent_id, chunk.vendor, chunk.lines, chunk.line_numbers.value_or(std::vector<int32_t>{}),
          chunk.observed_commits, chunk.more_follows, transcript_path);
      const std::optional<std::string_view> reserve =
          chunk.more_follows && commits_line ? std::optional<std::string_view>(*commits_line) : std::nullopt;
      last = spool_.Append(id, line, reserve);
      if (*last != TranscriptAppendResult::kAppended) {
        if (appended > 0 && commits_line && !HasLostClaim() &&
            spool_.Append(id, *commits_line) != TranscriptAppendResult::kAppended) {
          log_.Warn("Commits of " + id + " could not be spooled at shutdown; they are sent again when its watcher resumes");
        }
        break;
      }
      ++appended;
    }
  }
  if (last == TranscriptAppendResult::kMarkedNeedsImport) {
    log_.Warn("Undelivered transcript tail for " + id +
        " could not be spooled (cap exhausted or write failed); session flagged needs-import — recover via `drav import`");
    co_return TranscriptAppendResult::kMarkedNeedsImport;
  }
  if (last == TranscriptAppendResult::kIgnored) {
    log_.Warn("Undelivered transcript tail for " + id + " could not be spooled: the session id has no spool path");
    co_return TranscriptAppendResult::kIgnored;
  }
  if (cut_line) {
    Log("Line " + std::to_string(*cut_line) + " of " + id + " still cannot be redacted in time; spooled the " +
        std::to_string(count) + " line(s) before it");
    MarkForImport("shutdown tail: redaction of line " + std::to_string(*cut_line) + " timed out");
    if (held_lines_.Current() && held_lines_.Current()->line_number <= *cut_line) {
      held_lines_.Forget(*cut_line + 1);
      held_store_.Delete();
    }
    if (count > 0) stamper_.Acknowledge(*cut_line - 1);
    co_return TranscriptAppendResult::kMarkedNeedsImport;
  }
  if (held_lines_.Current() && held_lines_.Current()->line_number < lines.next_position) {
    held_lines_.Forget(lines.next_position);
    held_store_.Delete();
  }
  if (!lines.lines.empty()) stamper_.Acknowledge(lines.line_numbers.back());
  Log("Spooled " + std::to_string(lines.lines.size()) + " undelivered transcript line(s) at shutdown for " + id +
      " — will replay on the next global drain");
  co_return TranscriptAppendResult::kAppended;
}

}  // namespace drav
