#include "recording/recorder_drain.h"
#include "recording/recorder_log.h"

#include <array>
#include <filesystem>

#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "core/harness/vendor_tables/created_pull_request_adapters.h"
#include "core/process/heap_memory.h"
#include "recording/canonical/transcript_post.h"
#include "recording/recorder_housekeeping.h"
#include "recording/redaction/capture_records.h"
#include "recording/redaction/transcript_capture.h"
#include "recording/session_line_observers.h"
#include "recording/tool_call_tracking.h"
#include "recording/transcript_batch_buffer.h"
#include "recording/transcript_line_text.h"
#include "recording/transcript_replay.h"

namespace drav {
namespace {

std::optional<std::string> DrainServerUrl(const RecorderContext& context) { return context.server.url; }

}  // namespace

RecorderDrain::RecorderDrain(RecorderDrainParts parts)
    : parts_(parts),
      spool_(SpoolPartition::Server(parts.root.Path("transcript-spool"), DrainServerUrl(parts.context)), parts.time,
             parts.log, parts.context.writes, kSpoolCapBytes),
      path_log_(parts.log),
      replay_capture_(ReplayCapture::With(MakeShared<SecretLineRedaction>(parts.context.redaction_clock))),
      route_(parts.transport, parts.source, parts.time, parts.log, *replay_capture_),
      held_store_(parts.root, parts.source.session_id, parts.source.agent_id, parts.time),
      held_lines_(held_store_, parts.time, parts.context.redaction_clock, parts.log),
      numbering_(parts.root, DrainServerUrl(parts.context), parts.context.writes),
      rewritable_(parts.source, numbering_, parts.log),
      steps_(VendorDrainSteps::For(DrainStepParts{.source = parts.source,
                                                  .transcript_path = parts.transcript_path,
                                                  .state = parts.state,
                                                  .time = parts.time,
                                                  .log = parts.log,
                                                  .parse_log = parts.parse_log,
                                                  .housekeeping = parts.context.housekeeping,
                                                  .inputs = parts.context.vendor_inputs,
                                                  .stop = parts.stop})) {}

void RecorderDrain::Beat() { parts_.context.beat.Beat(); }

bool RecorderDrain::TranscriptAllowed(const std::string& path) {
  if (parts_.context.transcript_roots.AllowsRecording(path)) return true;
  path_log_.Log(recorder_log::kLogTranscriptRefused, path);
  return false;
}

boost::asio::awaitable<bool> RecorderDrain::EnterGateAsync(CancelToken cancel) {
  while (true) {
    TimeLimit limit = co_await TimeLimit::Start(parts_.time, kHeartbeatSlice, cancel);
    if (co_await gate_.Acquire(limit.Token())) co_return true;
    if (cancel.IsCancelled()) co_return false;
    Beat();
  }
}

boost::asio::awaitable<std::vector<std::string>> RecorderDrain::DrainGatedAsync(bool final, CancelToken cancel,
                                                                                std::shared_ptr<void> keep_alive) {
  if (parts_.owner.IsAbandoned() && parts_.claim.HasLostClaim()) co_return std::vector<std::string>{};
  co_await parts_.context.housekeeping.RefreshTranscriptAsync(parts_.transcript_path);
  if (!co_await EnterGateAsync(cancel)) co_return std::vector<std::string>{};
  struct Release {
    AsyncGate& gate;
    ~Release() { gate.Release(); }
  } release{gate_};
  // A backlog larger than a slice is taken slice after slice, each sent
  // before the next is read; the answer is the last slice that held lines.
  std::vector<std::string> result;
  bool burst = false;
  while (true) {
    const int32_t before = parts_.state.lines_processed;
    slice_full_ = false;
    std::vector<std::string> slice;
    try {
      slice = co_await DrainAndSendAsync(final, cancel, keep_alive);
    } catch (...) {
      rewritable_.SaveSentHashes(parts_.state);
      throw;
    }
    rewritable_.SaveSentHashes(parts_.state);
    PublishAckedLines();
    if (!slice.empty()) result = std::move(slice);
    if (!slice_full_ || parts_.state.lines_processed <= before || cancel.IsCancelled() || parts_.claim.HasLostClaim()) {
      break;
    }
    burst = true;
    Beat();
  }
  // The slices' buffers are free now; without this the allocator keeps
  // most of their pages until a later burst reuses them.
  if (burst) ReleaseFreedHeap();
  co_return result;
}

void RecorderDrain::PublishAckedLines() {
  if (!Main() || !steps_->PublishesAckedLines() || parts_.owner.IsAbandoned()) return;
  if (parts_.state.lines_processed == published_ack_line_) return;
  if (parts_.ack_cursor.Write(parts_.source.session_id, parts_.state.lines_processed))
    published_ack_line_ = parts_.state.lines_processed;
}

std::optional<LineStamps> RecorderDrain::StampLines(std::span<const std::string_view> lines,
                                                    const std::vector<int32_t>& numbers) {
  std::optional<LineStamps> stamps;
  if (!parts_.stamper) return stamps;
  for (size_t i = 0; i < lines.size() && i < numbers.size(); ++i) {
    if (auto stamp = parts_.stamper->get().Stamp(numbers[i], lines[i])) {
      if (!stamps) stamps.emplace();
      (*stamps)[numbers[i]] = *stamp;
    }
  }
  return stamps;
}

boost::asio::awaitable<Result<NewTranscriptLines>> RecorderDrain::ReadFromAsync(int32_t line, bool final,
                                                                                CancelToken cancel) {
  const IncompleteFinalLinePolicy policy =
      final ? IncompleteFinalLinePolicy::kAcceptCompleteRecord : IncompleteFinalLinePolicy::kHoldBack;
  // Before the first real turn every pass reads the held lines again, so a
  // slice holds at least the lines that decide the flush.
  const TranscriptReadSlice slice{
      .max_bytes = kReadSliceBytes,
      .min_lines = Main() && !parts_.state.real_turn_seen ? TranscriptLineText::kFlushThreshold : size_t{1}};
  co_return co_await TranscriptReader::ReadNewCompleteLinesAsync(parts_.transcript_path, line, policy, cancel,
                                                                 std::nullopt, &parts_.state.line_index, slice);
}

boost::asio::awaitable<std::vector<std::string>> RecorderDrain::DrainAndSendAsync(
    bool final, CancelToken cancel, const std::shared_ptr<void>& keep_alive) {
  std::optional<NewTranscriptLines> read = co_await ReadPassAsync(final, cancel);
  if (!read) co_return std::vector<std::string>{};
  DrainPass pass = co_await RedactPassAsync(std::move(*read));
  ObservePass(pass);
  co_await parts_.titles.ObserveAsync(pass.redacted, parts_.parse_log, keep_alive);
  if (HoldsBack(pass, keep_alive)) co_return std::move(pass.redacted);
  co_return co_await SendPassAsync(pass, final, cancel);
}

boost::asio::awaitable<std::optional<NewTranscriptLines>> RecorderDrain::ReadPassAsync(bool final, CancelToken cancel) {
  const std::string path = parts_.transcript_path;
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) co_return std::nullopt;
  if (!TranscriptAllowed(path)) co_return std::nullopt;
  if (steps_->Paused()) co_return std::nullopt;
  const int32_t start_line = parts_.state.lines_processed;
  if (!parts_.state.line_map) parts_.state.line_map = rewritable_.NewLineMap();

  Result<std::optional<NewTranscriptLines>> read = std::optional<NewTranscriptLines>();
  if (const std::optional<std::reference_wrapper<IGuardedTranscriptRead>> guarded = steps_->GuardedRead()) {
    read = co_await guarded->get().ReadAsync(final, cancel);
    if (read && !*read) co_return std::nullopt;
  } else if (parts_.state.line_map) {
    const bool verify = final || (rewrite_passes_++ % 60 == 0);
    read = co_await rewritable_.ReadRewritableAsync(
        start_line, *parts_.state.line_map, &parts_.state.line_index,
        [this, final, cancel](int32_t line) { return ReadFromAsync(line, final, cancel); }, verify, cancel);
  } else {
    Result<NewTranscriptLines> plain = co_await ReadFromAsync(start_line, final, cancel);
    if (plain) {
      read = std::optional<NewTranscriptLines>(std::move(*plain));
    } else {
      read = plain.error();
    }
  }
  if (cancel.IsCancelled()) co_return std::nullopt;
  if (!read) {
    if (!read.error().IsCancelled()) parts_.log.Log(recorder_log::kLogReadFailed, read.error().message);
    co_return std::nullopt;
  }
  if (!*read) {
    parts_.log.Log(recorder_log::kLogReadUnsettled);
    co_return std::nullopt;
  }
  NewTranscriptLines lines = std::move(**read);
  slice_full_ = lines.slice_full;
  if (final) parts_.state.final_line_held = lines.held_incomplete_final_line;
  co_return lines;
}

boost::asio::awaitable<RecorderDrain::DrainPass> RecorderDrain::RedactPassAsync(NewTranscriptLines lines) {
  // Redaction runs on the pool; a line that runs out of time is held and
  // nothing after it is taken.
  std::array<int32_t, TranscriptCapture::kLossReasonCount> losses{};
  CapturedLines capture = co_await RunOnPool([&] {
    return held_lines_.Capture(lines.lines, lines.line_numbers, [&losses](RedactionLossReason reason, int32_t count) {
      losses[static_cast<size_t>(reason)] += count;
    });
  });
  parts_.beat_throttle.Tick();
  for (size_t reason = 0; reason < losses.size(); ++reason) {
    if (losses[reason] == 0) continue;
    parts_.log.Log(recorder_log::kLogCaptureLoss, losses[reason],
                   CaptureLossMarker::ReasonName(static_cast<RedactionLossReason>(reason)));
  }
  DrainPass pass;
  pass.storage = std::move(lines.storage);
  pass.raw = std::move(lines.lines);
  pass.numbers = std::move(lines.line_numbers);
  pass.next_position = lines.next_position;
  if (static_cast<size_t>(capture.consumed) < pass.raw.size()) {
    pass.next_position = pass.numbers[static_cast<size_t>(capture.consumed)];
    pass.raw.resize(static_cast<size_t>(capture.consumed));
    pass.numbers.resize(static_cast<size_t>(capture.consumed));
  }
  pass.redacted = std::move(capture.lines);
  pass.redacted_numbers = pass.numbers;
  co_return pass;
}

void RecorderDrain::ObservePass(DrainPass& pass) {
  WatchState& state = parts_.state;
  const std::string& vendor = parts_.source.vendor;
  pass.new_cursor = std::max(pass.next_position, state.lines_processed);
  if (pass.next_position >= state.lines_processed) {
    state.shorter_warned = false;
  } else if (!state.shorter_warned) {
    state.shorter_warned = true;
    // Truncated, or rewritten shorter: the lines the file gets again below
    // the cursor are taken for those already sent.
    parts_.log.Log(recorder_log::kLogTranscriptShorter, pass.next_position, state.lines_processed, pass.next_position,
                   state.lines_processed - 1);
  }
  if (state.commits.kind() == CommitObservation::Kind::kCovered) state.commits = state.commits.Collect();

  if (!pass.redacted.empty() && (!Main() || state.real_turn_seen || pass.new_cursor > state.buffered_through)) {
    state.last_activity_at = parts_.time.UtcNow();
    state.idle_allowance = std::chrono::nanoseconds::zero();
  }
  steps_->ObserveRead(pass.raw);
  steps_->ObserveRedacted(pass.redacted);
  if (state.line_observer) state.line_observer->Observe(pass.raw);
  SessionLineObservers::ObserveSecondaryRoots(state, vendor, pass.raw, parts_.log);
  if (const ICreatedPullRequestAdapter* adapter = CreatedPullRequestAdapters::For(vendor)) {
    for (std::string_view line : pass.raw) {
      SessionLineObservers::ObserveCreatedPullRequest(state, vendor, *adapter, line, &parts_.log);
    }
  }
}

bool RecorderDrain::HoldsBack(const DrainPass& pass, const std::shared_ptr<void>& keep_alive) {
  WatchState& state = parts_.state;
  if (!Main() || state.real_turn_seen) return false;
  if (pass.redacted.empty()) {
    state.buffered_through = pass.new_cursor;
    return true;
  }
  const size_t before = state.buffered_lines.size();
  state.buffered_lines = pass.redacted;
  state.buffered_line_numbers = pass.redacted_numbers;
  state.buffered_through = pass.new_cursor;
  if (TranscriptLineText::ShouldFlushBuffer(state.buffered_lines, parts_.source.vendor, parts_.parse_log)) {
    parts_.log.Log(recorder_log::kLogBufferFlushed, state.buffered_lines.size());
    state.real_turn_seen = true;
    state.buffered_lines.clear();
    state.buffered_line_numbers.clear();
    parts_.titles.StartInitialTitleIfDue(keep_alive);
    return false;
  }
  if (state.buffered_lines.size() != before) {
    parts_.log.Log(recorder_log::kLogBuffering, state.buffered_lines.size(), TranscriptLineText::kFlushThreshold);
  }
  return true;
}

boost::asio::awaitable<std::vector<std::string>> RecorderDrain::SendPassAsync(DrainPass& pass, bool final,
                                                                              CancelToken cancel) {
  WatchState& state = parts_.state;
  co_await SessionLineObservers::ApplyEvidenceScanAsync(state, parts_.source.vendor, pass.redacted, final,
                                                        &parts_.beat_throttle);
  co_await steps_->AddLinesAsync(pass.redacted, pass.redacted_numbers);
  const std::optional<RepositoryPayload> repository =
      RepoPayloadChanged(state.repository, state.last_sent_repository) ? state.repository : std::nullopt;
  const std::optional<std::vector<ObservedCommit>> pending_commits = state.commits.Pending();
  if (pass.redacted.empty() && !repository && (!pending_commits || pending_commits->empty())) {
    state.lines_processed = pass.new_cursor;
    CommitRead(pass.new_cursor);
    co_return std::move(pass.redacted);
  }

  const std::optional<LineStamps> stamps = StampLines(pass.raw, pass.numbers);
  const int32_t cursor = state.lines_processed;
  if (!pass.redacted.empty()) co_await ReplayForCanonicalAsync(cursor, final, cancel);
  // The batch borrows the pass's lines and hands them back as its result.
  TranscriptBatch batch;
  batch.session_id = parts_.source.session_id;
  batch.agent_id = parts_.source.agent_id;
  batch.lines = std::move(pass.redacted);
  batch.line_numbers = std::move(pass.redacted_numbers);
  batch.repository = repository;
  batch.vendor = parts_.source.vendor;
  batch.observed_commits = pending_commits;
  if (!batch.lines.empty() && !co_await VerifyGuardedTailAsync(cancel)) co_return std::vector<std::string>{};
  Result<std::optional<ChunkedSend>> sent = co_await SendBatchAsync(batch, stamps, cursor, cancel);
  Beat();
  if (!sent) {
    if (sent.error().IsCancelled() || cancel.IsCancelled()) co_return std::vector<std::string>{};
    if (batch.lines.empty()) {
      state.lines_processed = pass.new_cursor;
      state.last_repo_detection = parts_.time.UtcNow();
      parts_.log.Log(recorder_log::kLogRepoSendFailed, sent.error().message);
    } else {
      parts_.log.Log(recorder_log::kLogBatchSendFailed, state.lines_processed, sent.error().message);
    }
    co_return std::move(batch.lines);
  }
  if (!*sent) co_return std::move(batch.lines);
  BatchTaken(pass, batch, **sent, repository, pending_commits);
  co_return std::move(batch.lines);
}

boost::asio::awaitable<void> RecorderDrain::ReplayForCanonicalAsync(int32_t cursor, bool final, CancelToken cancel) {
  Result<RecorderCanonicalRoute::ReplayPlan> plan = co_await route_.OpenAsync(cursor, cancel);
  if (!plan || !plan->wants_replay) co_return;
  std::optional<TimeLimit> limit;
  CancelToken replay_token = cancel;
  if (final) {
    limit.emplace(co_await TimeLimit::Start(parts_.time, drain_send_bound_, cancel));
    replay_token = limit->Token();
  }
  const std::vector<TranscriptReplayConsumer> consumers{plan->consumer_for(replay_token)};
  co_await TranscriptReplay::ReplayAsync(parts_.transcript_path, cursor, consumers, replay_token, parts_.log,
                                         &parts_.beat_throttle);
  if (plan->complete) plan->complete();
}

boost::asio::awaitable<Result<std::optional<ChunkedSend>>> RecorderDrain::SendBatchAsync(
    const TranscriptBatch& batch, const std::optional<LineStamps>& stamps, int32_t cursor, CancelToken cancel) {
  TranscriptBatchBuffer::SendChunk send_chunk =
      [this, &stamps, cursor,
       cancel](const TranscriptBatch& chunk) -> boost::asio::awaitable<Result<std::optional<int32_t>>> {
    Result<bool> canonical = co_await route_.TrySendAsync(chunk, stamps ? &*stamps : nullptr, cursor, cancel);
    if (!canonical) co_return canonical.error();
    if (*canonical) co_return std::optional<int32_t>();
    Result<int32_t> next = co_await parts_.transport.SendBatchAsync(chunk, cancel);
    if (!next) co_return next.error();
    if (steps_->GuardsRewrites()) co_return std::optional<int32_t>(*next);
    co_return std::optional<int32_t>();
  };
  auto go_on = [this] {
    Beat();
    if (parts_.claim.HasLostClaim()) return false;
    return !steps_->Paused();
  };
  co_return co_await TranscriptBatchBuffer::SendAsync(batch, send_chunk, go_on);
}

void RecorderDrain::BatchTaken(const DrainPass& pass, const TranscriptBatch& batch, const ChunkedSend& sent,
                               const std::optional<RepositoryPayload>& repository,
                               const std::optional<std::vector<ObservedCommit>>& pending_commits) {
  WatchState& state = parts_.state;
  const std::optional<int32_t> acked = sent.acked_next_line;
  if (!batch.lines.empty()) {
    parts_.log.Log(recorder_log::kLogLinesSent, batch.lines.size(),
                   acked ? " (acked next-line " + std::to_string(*acked) + ")" : std::string());
  }
  if (repository) parts_.log.Log(recorder_log::kLogRepoSent);
  state.lines_processed = acked ? *acked : pass.new_cursor;
  CommitRead(state.lines_processed);
  if (sent.complete && state.commits.kind() == CommitObservation::Kind::kCovered) {
    state.commits = state.commits.Delivered(pending_commits);
  }
  if (!pass.raw.empty() && parts_.stamper) parts_.stamper->get().Acknowledge(state.lines_processed - 1);
  steps_->Delivered(sent.complete);
  if (repository) state.last_sent_repository = repository;
}

boost::asio::awaitable<bool> RecorderDrain::VerifyGuardedTailAsync(CancelToken cancel) {
  const std::optional<std::reference_wrapper<IGuardedTranscriptRead>> guarded = steps_->GuardedRead();
  if (!guarded) co_return true;
  co_return co_await guarded->get().VerifyTailAsync(std::move(cancel));
}

void RecorderDrain::CommitRead(int32_t next_line) {
  if (const std::optional<std::reference_wrapper<IGuardedTranscriptRead>> guarded = steps_->GuardedRead()) {
    guarded->get().Commit(next_line);
  }
}

bool RepoPayloadChanged(const std::optional<RepositoryPayload>& current,
                        const std::optional<RepositoryPayload>& last_sent) {
  if (!current) return false;
  if (!last_sent) return true;
  return current->owner != last_sent->owner || current->repo_name != last_sent->repo_name ||
         current->branch != last_sent->branch || current->pr_number != last_sent->pr_number ||
         current->pr_url != last_sent->pr_url || current->pr_title != last_sent->pr_title ||
         current->pr_head_ref != last_sent->pr_head_ref;
}

}  // namespace drav
