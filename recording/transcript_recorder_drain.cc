#include <array>
#include <filesystem>

#include "core/async/spawn.h"
#include "core/harness/created_pull_request_adapters.h"
#include "core/async/thread_pool.h"
#include "recording/redaction/capture_records.h"
#include "recording/session_line_observers.h"
#include "recording/tool_call_tracking.h"
#include "recording/transcript_batch_buffer.h"
#include "recording/transcript_line_text.h"
#include "recording/transcript_recorder.h"
#include "recording/transcript_replay.h"

namespace drav {

boost::asio::awaitable<bool> TranscriptRecorder::EnterGateAsync(CancelToken cancel) {
  while (true) {
    TimeLimit limit = co_await TimeLimit::Start(time_, kHeartbeatSlice, cancel);
    if (co_await gate_.Acquire(limit.Token())) co_return true;
    if (cancel.IsCancelled()) co_return false;
    Beat();
  }
}

boost::asio::awaitable<std::vector<std::string>> TranscriptRecorder::DrainNewLinesGatedAsync(bool final,
                                                                                             CancelToken cancel) {
  auto self = shared_from_this();
  if (owner_.IsAbandoned() && HasLostClaim()) co_return std::vector<std::string>{};
  context_.housekeeping->RefreshTranscript(transcript_path_);
  if (!co_await EnterGateAsync(cancel)) co_return std::vector<std::string>{};
  struct Release {
    AsyncGate& gate;
    ~Release() { gate.Release(); }
  } release{gate_};
  // A backlog larger than a slice is taken slice after slice, each sent
  // before the next is read; the answer is the last slice that held lines.
  std::vector<std::string> result;
  while (true) {
    const int32_t before = state_.lines_processed;
    slice_full_ = false;
    std::vector<std::string> slice;
    try {
      slice = co_await DrainAndSendAsync(final, cancel);
    } catch (...) {
      rewritable_.SaveSentHashes(state_);
      throw;
    }
    rewritable_.SaveSentHashes(state_);
    PublishAckedLines();
    if (!slice.empty()) result = std::move(slice);
    if (!slice_full_ || state_.lines_processed <= before || cancel.IsCancelled() || HasLostClaim()) break;
    Beat();
  }
  co_return result;
}

void TranscriptRecorder::PublishAckedLines() {
  if (!Main() || source_.vendor != "codex" || owner_.IsAbandoned()) return;
  if (state_.lines_processed == published_ack_line_) return;
  if (ack_cursor_.Write(source_.session_id, state_.lines_processed)) published_ack_line_ = state_.lines_processed;
}

std::optional<LineStamps> TranscriptRecorder::StampLines(const std::vector<std::string>& lines,
                                                        const std::vector<int32_t>& numbers) {
  std::optional<LineStamps> stamps;
  for (size_t i = 0; i < lines.size() && i < numbers.size(); ++i) {
    if (auto stamp = stamper_.Stamp(numbers[i], lines[i])) {
      if (!stamps) stamps.emplace();
      (*stamps)[numbers[i]] = *stamp;
    }
  }
  return stamps;
}

boost::asio::awaitable<Result<NewTranscriptLines>> TranscriptRecorder::ReadFromAsync(int32_t line, bool final,
                                                                                    CancelToken cancel) {
  const IncompleteFinalLinePolicy policy =
      final ? IncompleteFinalLinePolicy::kAcceptCompleteRecord : IncompleteFinalLinePolicy::kHoldBack;
  // Before the first real turn every pass reads the held lines again, so a
  // slice holds at least the lines that decide the flush.
  const TranscriptReadSlice slice{
      .max_bytes = kReadSliceBytes,
      .min_lines = Main() && !state_.real_turn_seen ? TranscriptLineText::kFlushThreshold : size_t{1}};
  co_return co_await TranscriptReader::ReadNewCompleteLinesAsync(transcript_path_, line, policy, cancel, std::nullopt,
                                                                 &state_.line_index, slice);
}

boost::asio::awaitable<std::vector<std::string>> TranscriptRecorder::DrainAndSendAsync(bool final,
                                                                                      CancelToken cancel) {
  const std::string& vendor = source_.vendor;
  const std::string path = transcript_path_;
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) co_return std::vector<std::string>{};
  if (!TranscriptAllowed(path)) co_return std::vector<std::string>{};
  if (vendor == "cursor" && (markers_.IsQuarantined(source_.session_id) ||
                             markers_.BarrierPending(source_.session_id, time_.UtcNow(), kCursorBarrierAge))) {
    co_return std::vector<std::string>{};
  }
  const int32_t start_line = state_.lines_processed;
  if (!state_.line_map) state_.line_map = rewritable_.NewLineMap();

  Result<std::optional<NewTranscriptLines>> read = std::optional<NewTranscriptLines>();
  if (state_.line_map) {
    const bool verify = final || (rewrite_passes_++ % 60 == 0);
    read = co_await rewritable_.ReadRewritableAsync(
        start_line, *state_.line_map, &state_.line_index,
        [this, final, cancel](int32_t line) { return ReadFromAsync(line, final, cancel); }, verify, cancel);
  } else {
    Result<NewTranscriptLines> plain = co_await ReadFromAsync(start_line, final, cancel);
    if (plain) {
      read = std::optional<NewTranscriptLines>(std::move(*plain));
    } else {
      read = plain.error();
    }
  }
  if (cancel.IsCancelled()) co_return std::vector<std::string>{};
  if (!read) {
    if (!read.error().IsCancelled()) Log("Error reading file: " + read.error().message);
    co_return std::vector<std::string>{};
  }
  if (!*read) {
    Log("Transcript kept changing under every read; reading it again next poll");
    co_return std::vector<std::string>{};
  }
  NewTranscriptLines lines = std::move(**read);
  slice_full_ = lines.slice_full;
  if (final) state_.final_line_held = lines.held_incomplete_final_line;

  // Redaction runs on the pool; a line that runs out of time is held and
  // nothing after it is taken.
  std::array<int32_t, TranscriptCapture::kLossReasonCount> losses{};
  CapturedLines capture = co_await RunOnPool([&] {
    return held_lines_.Capture(lines.lines, lines.line_numbers,
                               [&losses](RedactionLossReason reason, int32_t count) {
                                 losses[static_cast<size_t>(reason)] += count;
                               });
  });
  beat_throttle_.Tick();
  for (size_t reason = 0; reason < losses.size(); ++reason) {
    if (losses[reason] == 0) continue;
    Log("Capture loss: " + std::to_string(losses[reason]) + " record(s), " +
        std::string(CaptureLossMarker::ReasonName(static_cast<RedactionLossReason>(reason))));
  }
  std::vector<std::string> raw = std::move(lines.lines);
  std::vector<int32_t> numbers = std::move(lines.line_numbers);
  int32_t next_position = lines.next_position;
  if (static_cast<size_t>(capture.consumed) < raw.size()) {
    next_position = numbers[static_cast<size_t>(capture.consumed)];
    raw.resize(static_cast<size_t>(capture.consumed));
    numbers.resize(static_cast<size_t>(capture.consumed));
  }
  std::vector<std::string> redacted = std::move(capture.lines);
  std::vector<int32_t> redacted_numbers = numbers;

  const int32_t new_cursor = std::max(next_position, state_.lines_processed);
  if (next_position >= state_.lines_processed) {
    state_.shorter_warned = false;
  } else if (!state_.shorter_warned) {
    state_.shorter_warned = true;
    // Truncated, or rewritten shorter: the lines the file gets again below
    // the cursor are taken for those already sent.
    log_.Warn("Transcript is shorter than the line cursor (" + std::to_string(next_position) + " < " +
              std::to_string(state_.lines_processed) + "), truncated or rewritten; keeping the cursor, its lines " +
              std::to_string(next_position) + " to " + std::to_string(state_.lines_processed - 1) + " are not sent");
  }
  if (state_.commits.kind() == CommitObservation::Kind::kCovered) state_.commits = state_.commits.Collect();

  if (!redacted.empty() && (!Main() || state_.real_turn_seen || new_cursor > state_.buffered_through)) {
    state_.last_activity_at = time_.UtcNow();
    state_.idle_allowance = std::chrono::nanoseconds::zero();
  }
  if (vendor == "codex") {
    for (const std::string& line : raw) ToolCallTracking::UpdateCodexPendingToolCalls(state_.codex_pending_tool_calls, line);
  }
  if (vendor == "copilot" && state_.copilot_tool_tracking) {
    for (const std::string& line : raw) {
      ToolCallTracking::UpdateCopilotPendingToolCalls(state_.copilot_pending_tool_calls, line);
    }
  }
  if (state_.line_observer) state_.line_observer->Observe(raw);
  if (ToolCallTracking::TracksClaudeToolCalls(vendor, Main())) {
    for (const std::string& line : raw) ToolCallTracking::UpdateClaudePendingToolCalls(state_.claude_pending_tool_calls, line);
  }
  SessionLineObservers::ObserveSecondaryRoots(state_, vendor, raw, log_);
  if (const ICreatedPullRequestAdapter* adapter = CreatedPullRequestAdapters::For(vendor)) {
    for (const std::string& line : raw) SessionLineObservers::ObserveCreatedPullRequest(state_, vendor, *adapter, line, &log_);
  }
  if (vendor == "codex" && !Main()) {
    for (const std::string& line : raw) state_.codex_subagent_turn.Observe(line);
  }

  co_await titles_.ObserveAsync(redacted, parse_log_, shared_from_this());

  if (Main() && !state_.real_turn_seen) {
    if (redacted.empty()) {
      state_.buffered_through = new_cursor;
      co_return redacted;
    }
    const size_t before = state_.buffered_lines.size();
    state_.buffered_lines = redacted;
    state_.buffered_line_numbers = redacted_numbers;
    state_.buffered_through = new_cursor;
    if (TranscriptLineText::ShouldFlushBuffer(state_.buffered_lines, vendor, parse_log_)) {
      Log("Flushing " + std::to_string(state_.buffered_lines.size()) + " buffered line(s)");
      state_.real_turn_seen = true;
      state_.buffered_lines.clear();
      state_.buffered_line_numbers.clear();
      titles_.StartInitialTitleIfDue(shared_from_this());
    } else {
      if (state_.buffered_lines.size() != before) {
        Log("Buffering " + std::to_string(state_.buffered_lines.size()) + "/" +
            std::to_string(TranscriptLineText::kFlushThreshold) + " line(s) until a real turn");
      }
      co_return redacted;
    }
  }

  co_await SessionLineObservers::ApplyEvidenceScanAsync(state_, vendor, redacted, final, &beat_throttle_);
  const std::optional<RepositoryPayload> repository =
      RepoPayloadChanged(state_.repository, state_.last_sent_repository) ? state_.repository : std::nullopt;
  const std::optional<std::vector<ObservedCommit>> pending_commits = state_.commits.Pending();
  if (redacted.empty() && !repository && (!pending_commits || pending_commits->empty())) {
    state_.lines_processed = new_cursor;
    co_return redacted;
  }

  const std::optional<LineStamps> stamps = StampLines(raw, numbers);
  const int32_t cursor = state_.lines_processed;
  if (!redacted.empty()) {
    Result<RecorderCanonicalRoute::ReplayPlan> plan = co_await route_.OpenAsync(cursor, cancel);
    if (plan && plan->wants_replay) {
      std::optional<TimeLimit> limit;
      CancelToken replay_token = cancel;
      if (final) {
        limit.emplace(co_await TimeLimit::Start(time_, drain_send_bound_, cancel));
        replay_token = limit->Token();
      }
      const std::vector<TranscriptReplayConsumer> consumers{plan->consumer_for(replay_token)};
      co_await TranscriptReplay::ReplayAsync(transcript_path_, cursor, consumers, replay_token, log_, &beat_throttle_);
      if (plan->complete) plan->complete();
    }
  }
  // The batch borrows the pass's lines and hands them back as its result.
  TranscriptBatch batch;
  batch.session_id = source_.session_id;
  batch.agent_id = source_.agent_id;
  batch.lines = std::move(redacted);
  batch.line_numbers = std::move(redacted_numbers);
  batch.repository = repository;
  batch.vendor = vendor;
  batch.observed_commits = pending_commits;

  TranscriptBatchBuffer::SendChunk send_chunk =
      [this, &stamps, cursor, cancel](const TranscriptBatch& chunk) -> boost::asio::awaitable<Result<std::optional<int32_t>>> {
    Result<bool> canonical = co_await route_.TrySendAsync(chunk, stamps ? &*stamps : nullptr, cursor, cancel);
    if (!canonical) co_return canonical.error();
    if (*canonical) co_return std::optional<int32_t>();
    Result<int32_t> next = co_await transport_.SendBatchAsync(chunk, cancel);
    if (!next) co_return next.error();
    if (source_.vendor == "cursor") co_return std::optional<int32_t>(*next);
    co_return std::optional<int32_t>();
  };
  auto go_on = [this] {
    Beat();
    if (HasLostClaim()) return false;
    if (source_.vendor != "cursor") return true;
    return !markers_.IsQuarantined(source_.session_id) &&
           !markers_.BarrierPending(source_.session_id, time_.UtcNow(), kCursorBarrierAge);
  };
  Result<std::optional<ChunkedSend>> sent = co_await TranscriptBatchBuffer::SendAsync(batch, send_chunk, go_on);
  Beat();
  if (!sent) {
    if (sent.error().IsCancelled() || cancel.IsCancelled()) co_return std::vector<std::string>{};
    if (batch.lines.empty()) {
      state_.lines_processed = new_cursor;
      state_.last_repo_detection = time_.UtcNow();
      Log("Repo info send failed, will retry in 60s: " + sent.error().message);
    } else {
      Log("SendTranscriptBatch failed, will retry from line " + std::to_string(state_.lines_processed) + ": " +
          sent.error().message);
    }
    co_return std::move(batch.lines);
  }
  if (!*sent) co_return std::move(batch.lines);
  const std::optional<int32_t> acked = (*sent)->acked_next_line;
  if (!batch.lines.empty()) {
    Log("Sent " + std::to_string(batch.lines.size()) + " line(s) via SignalR" +
        (acked ? " (acked next-line " + std::to_string(*acked) + ")" : std::string()));
  }
  if (repository) Log("Sent updated repository info via SignalR");
  state_.lines_processed = acked ? *acked : new_cursor;
  if ((*sent)->complete && state_.commits.kind() == CommitObservation::Kind::kCovered) {
    state_.commits = state_.commits.Delivered(pending_commits);
  }
  if (!raw.empty()) stamper_.Acknowledge(state_.lines_processed - 1);
  for (const std::string& anchor : state_.kiro_usage_pending_anchors) state_.kiro_usage_emitted_anchors.insert(anchor);
  if (state_.copilot_move_marker_staged) {
    state_.copilot_move_marker_sent = true;
    state_.copilot_move_marker_staged = false;
  }
  if (repository) state_.last_sent_repository = repository;
  co_return std::move(batch.lines);
}

}  // namespace drav
