#include "core/async/thread_pool.h"
#include "recording/recorder_log.h"
#include "recording/transcript_line_text.h"
#include "recording/transcript_recorder.h"

namespace drav {
void TranscriptRecorder::ReleaseHeldBuffer() {
  state_.real_turn_seen = true;
  state_.buffered_lines.clear();
  state_.buffered_line_numbers.clear();
}

boost::asio::awaitable<Result<void>> TranscriptRecorder::FinishAsync(CancelToken cancel) {
  auto self = shared_from_this();
  struct Unsubscribing {
    TranscriptRecorder& recorder;
    ~Unsubscribing() { recorder.Unsubscribe(); }
  } unsubscribing{*this};
  if (claim_.HasLostClaim()) co_return Result<void>();
  const Clock::SteadyTime stop_time = stop_requested_at_.value_or(time_.SteadyNow());
  if (Main() && !state_.real_turn_seen) {
    drain_.HeldLines().Load();
    if (drain_.HeldLines().Current()) ReleaseHeldBuffer();
  }
  FollowMovedTranscript();
  if (Main() && !state_.real_turn_seen && drain_.TranscriptAllowed(transcript_path_)) {
    const int32_t file_line =
        state_.line_map ? state_.line_map->ToFile(state_.lines_processed) : state_.lines_processed;
    const bool real_turn = co_await RunOnPool([&] {
      return TranscriptLineText::UnsentLinesHoldRealTurn(transcript_path_, file_line, source_.vendor, parse_log_);
    });
    if (real_turn) {
      log_.Log(recorder_log::kLogLateRealTurn);
      ReleaseHeldBuffer();
      titles_.StartInitialTitleIfDue(shared_from_this());
    }
  }
  if (!Main() || state_.real_turn_seen) {
    log_.Log(recorder_log::kLogFinalDrain);
    const bool complete = co_await TranscriptReader::WaitForFinalLineCompletionAsync(
        transcript_path_, time_, TranscriptReader::kFinalLineAttempts, TranscriptReader::kFinalLineDelayMs, cancel);
    FollowMovedTranscript();
    std::vector<std::string> result = co_await drain_.DrainGatedAsync(true, cancel, shared_from_this());
    if (claim_.HasLostClaim()) co_return Result<void>();
    if (state_.final_line_held || (cancel.IsCancelled() && !complete)) {
      log_.Log(recorder_log::kLogFinalLineIncomplete);
      outcome_.left_lines = true;
      drain_.MarkForImport("shutdown final drain: last transcript line never completed (no newline, unparseable)");
    }
    FollowMovedTranscript();
    const std::chrono::nanoseconds spill_budget = kSpillBudget - (time_.SteadyNow() - stop_time);
    const std::optional<TranscriptAppendResult> spilled =
        co_await drain_.SpoolUndeliveredTailAsync(state_.lines_processed, spill_budget, cancel);
    if (spilled && *spilled != TranscriptAppendResult::kAppended) outcome_.left_lines = true;
    co_await context_.housekeeping.AfterFinalDrainAsync(state_, result, stop_time, cancel);
    if (cancel.IsCancelled()) log_.Log(recorder_log::kLogFinalHousekeepingCut);
  } else {
    log_.Log(recorder_log::kLogNoRealTurn, state_.buffered_lines.size());
  }
  co_await titles_.FinishAsync(stop_time, outcome_.server_stop_requested, background_, cancel);
  if (claim_.HasLostClaim()) co_return Result<void>();
  if (transport_.IsConnected()) {
    TimeLimit limit = co_await TimeLimit::Start(time_, kDrainCompleteBound, cancel);
    Result<void> signaled = co_await transport_.DrainCompleteAsync(source_, limit.Token());
    if (signaled) {
      log_.Log(recorder_log::kLogDrainCompleteSent);
    } else {
      log_.Log(recorder_log::kLogDrainCompleteFailed, signaled.error().message);
    }
  }
  co_return Result<void>();
}

}  // namespace drav
