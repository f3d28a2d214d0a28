#include "core/async/spawn.h"
#include "core/harness/vendor_tables/created_pull_request_adapters.h"
#include "recording/recorder_log.h"
#include "recording/session_line_observers.h"
#include "recording/transcript_recorder.h"
#include "recording/transcript_replay.h"

namespace drav {

boost::asio::awaitable<Result<int32_t>> TranscriptRecorder::ConnectAsync(
    CancelToken cancel, std::optional<std::chrono::nanoseconds> bound) {
  if (owner_.IsAbandoned() && HasLostClaim()) {
    co_return Error::Cancelled(source_.Key() + " was given up on before its connect");
  }
  drain_.Route().Reset();
  const CancelSource linked = CancelSource::LinkedTo(cancel);
  CancelRegistration connect_link = connect_.Token().OnCancel([linked] { linked.Cancel(); });
  Completion<int32_t> landed(executor_);
  Spawn(executor_, "recorder connect",
        [](std::shared_ptr<TranscriptRecorder> self, Completion<int32_t> landed,
           CancelToken token) -> boost::asio::awaitable<void> {
          landed.TrySet(co_await self->transport_.ConnectAsync(self->source_, token));
        }(shared_from_this(), landed, linked.Token()));
  std::optional<TimeLimit> limit;
  CancelToken wait_token = linked.Token();
  if (bound) {
    limit.emplace(co_await TimeLimit::Start(time_, *bound, linked.Token()));
    wait_token = limit->Token();
  }
  Result<int32_t> answer = co_await landed.Wait(wait_token);
  if (!landed.IsDone()) {
    // Given up while the transport's connect still runs: the owner detaches
    // the source once it lands, and the connect is asked to stop.
    owner_.OnConnectAbandoned(landed);
    linked.Cancel();
    if (limit && limit->Expired()) {
      co_return Error::Make(ErrorReason::kTimeout, "The connect of " + source_.Key() + " did not answer within " +
                                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*bound).count()) +
                                                  " s");
    }
    co_return Error::Cancelled();
  }
  co_return answer;
}

boost::asio::awaitable<Result<void>> TranscriptRecorder::ConnectAndSeedAsync(
    CancelToken cancel, std::optional<std::chrono::nanoseconds> bound) {
  state_.background = background_.Token();
  if (drain_.Steps().Rules().sends_from_first_line) state_.real_turn_seen = true;
  state_.watch_started_at = time_.UtcNow();
  co_await context_.housekeeping.PrepareAsync(state_, cancel);
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Beat();
  log_.Log(recorder_log::kLogWatching, transcript_path_, source_.session_id,
           source_.agent_id ? " agent " + *source_.agent_id : std::string());
  Result<int32_t> next = co_await ConnectAsync(cancel, bound);
  if (!next) co_return next.error();
  state_.lines_processed = *next;
  connected_ = true;
  drain_.Steps().Connected();
  if (state_.lines_processed > 0) state_.real_turn_seen = true;
  drain_.PublishAckedLines();
  log_.Log(recorder_log::kLogConnected, state_.lines_processed);
  Beat();
  FollowMovedTranscript();
  Result<bool> seeded = co_await SeedCursorByteOffsetAsync(state_.lines_processed, cancel);
  if (!seeded) co_return seeded.error();
  if (!*seeded) {
    log_.Log(recorder_log::kLogStartFrontierBeyond);
    stop_.Cancel();
  }
  Result<RecorderCanonicalRoute::ReplayPlan> plan = co_await drain_.Route().OpenAsync(state_.lines_processed, cancel);
  if (!plan) co_return plan.error();
  if (state_.lines_processed <= 0) co_return Result<void>();
  std::vector<TranscriptReplayConsumer> consumers;
  if (plan->wants_replay) consumers.push_back(plan->consumer_for(cancel));
  if (state_.secondary_roots) {
    consumers.push_back(SessionLineObservers::SecondaryRootsReplay(*state_.secondary_roots, source_.vendor));
  }
  if (const ICreatedPullRequestAdapter* adapter = CreatedPullRequestAdapters::For(source_.vendor)) {
    consumers.push_back(SessionLineObservers::CreatedPullRequestsReplay(state_, source_.vendor, *adapter, log_));
  }
  drain_.Steps().AddReplayConsumers(consumers);
  if (!consumers.empty() && drain_.TranscriptAllowed(transcript_path_)) {
    co_await TranscriptReplay::ReplayAsync(transcript_path_, state_.lines_processed, consumers, cancel, log_,
                                           &beat_throttle_);
  }
  if (plan->wants_replay && plan->complete) plan->complete();
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  co_return Result<void>();
}

boost::asio::awaitable<Result<bool>> TranscriptRecorder::SeedCursorByteOffsetAsync(int32_t line, CancelToken cancel) {
  if (!drain_.Steps().GuardsRewrites()) {
    state_.lines_processed = line;
    co_return true;
  }
  auto resolved = co_await TranscriptReader::ResolveByteOffsetForLineAsync(transcript_path_, line, cancel);
  if (!resolved) co_return resolved.error();
  if (*resolved) {
    state_.byte_offset = (*resolved)->first;
    state_.lines_processed = (*resolved)->second;
    co_return true;
  }
  markers_.Quarantine(source_.session_id, "cursor_transcript_rewrite_detected: session " + source_.session_id +
                                              " zone=resume_frontier — server-acknowledged line " +
                                              std::to_string(line) + " exceeds the local transcript's line count");
  co_return false;
}

boost::asio::awaitable<void> TranscriptRecorder::OnReconnectedAsync() {
  if (!subscribed_ || HasLostClaim()) co_return;
  Result<bool> ok = co_await GatedReregisterAsync(stop_.Token());
  drain_.PublishAckedLines();
  if (ok && !*ok) {
    log_.Log(recorder_log::kLogReconnectFrontierBeyond);
    stop_.Cancel();
    co_return;
  }
  if (!ok && !ok.error().IsCancelled()) {
    log_.Log(recorder_log::kLogReregisterFailed, ok.error().message);
    if (fails_on_lost_registration_) registration_fault_ = ok.error();
  }
}

boost::asio::awaitable<Result<bool>> TranscriptRecorder::GatedReregisterAsync(CancelToken cancel) {
  if (!co_await drain_.Gate().Acquire(cancel)) co_return Error::Cancelled();
  struct Release {
    AsyncGate& gate;
    ~Release() { gate.Release(); }
  } release{drain_.Gate()};
  Result<int32_t> next = co_await ConnectAsync(cancel, std::nullopt);
  if (!next) co_return next.error();
  if (*next >= state_.lines_processed) co_return true;
  log_.Log(recorder_log::kLogServerBehind, *next, state_.lines_processed);
  Result<bool> ok = co_await SeedCursorByteOffsetAsync(*next, cancel);
  if (!ok || !*ok) co_return ok;
  drain_.Steps().Rewound();
  co_return true;
}

}  // namespace drav
