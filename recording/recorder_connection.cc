#include "recording/recorder_connection.h"

#include "core/async/spawn.h"
#include "core/harness/vendor_tables/created_pull_request_adapters.h"
#include "recording/recorder_log.h"
#include "recording/session_line_observers.h"
#include "recording/transcript_reader.h"
#include "recording/transcript_replay.h"

namespace drav {

boost::asio::awaitable<Result<int32_t>> RecorderConnection::ConnectAsync(CancelToken cancel,
                                                                         std::optional<std::chrono::nanoseconds> bound,
                                                                         std::shared_ptr<void> keep_alive) {
  const RecordingSource& source = parts_.source;
  if (parts_.owner.IsAbandoned() && parts_.claim.HasLostClaim()) {
    co_return Error::Cancelled(source.Key() + " was given up on before its connect");
  }
  parts_.drain.Route().Reset();
  const CancelSource linked = CancelSource::LinkedTo(cancel);
  CancelRegistration connect_link = connect_.Token().OnCancel([linked] { linked.Cancel(); });
  Completion<int32_t> landed(parts_.executor);
  Spawn(parts_.executor, "recorder connect",
        [](std::shared_ptr<void> keep_alive, IRecorderTransport& transport, const RecordingSource& source,
           Completion<int32_t> landed, CancelToken token) -> boost::asio::awaitable<void> {
          landed.TrySet(co_await transport.ConnectAsync(source, token));
        }(std::move(keep_alive), parts_.transport, source, landed, linked.Token()));
  std::optional<TimeLimit> limit;
  CancelToken wait_token = linked.Token();
  if (bound) {
    limit.emplace(co_await TimeLimit::Start(parts_.time, *bound, linked.Token()));
    wait_token = limit->Token();
  }
  Result<int32_t> answer = co_await landed.Wait(wait_token);
  if (!landed.IsDone()) {
    // Given up while the transport's connect still runs: the owner detaches
    // the source once it lands, and the connect is asked to stop.
    parts_.owner.OnConnectAbandoned(landed);
    linked.Cancel();
    if (limit && limit->Expired()) {
      co_return Error::Make(ErrorReason::kTimeout,
                            "The connect of " + source.Key() + " did not answer within " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*bound).count()) +
                                " s");
    }
    co_return Error::Cancelled();
  }
  co_return answer;
}

boost::asio::awaitable<Result<void>> RecorderConnection::SeedAndReplayAsync(CancelToken cancel) {
  WatchState& state = parts_.state;
  const RecordingSource& source = parts_.source;
  RecorderDrain& drain = parts_.drain;
  Result<bool> seeded = co_await SeedCursorByteOffsetAsync(state.lines_processed, cancel);
  if (!seeded) co_return seeded.error();
  if (!*seeded) {
    parts_.log.Log(recorder_log::kLogStartFrontierBeyond);
    parts_.stop.Cancel();
  }
  Result<RecorderCanonicalRoute::ReplayPlan> plan = co_await drain.Route().OpenAsync(state.lines_processed, cancel);
  if (!plan) co_return plan.error();
  if (state.lines_processed <= 0) co_return Result<void>();
  std::vector<TranscriptReplayConsumer> consumers;
  if (plan->wants_replay) consumers.push_back(plan->consumer_for(cancel));
  if (const auto repositories = state.vendor->Repositories(); repositories && repositories->get().secondary_roots) {
    consumers.push_back(
        SessionLineObservers::SecondaryRootsReplay(*repositories->get().secondary_roots, source.vendor));
  }
  if (const ICreatedPullRequestAdapter* adapter = CreatedPullRequestAdapters::For(source.vendor)) {
    consumers.push_back(SessionLineObservers::CreatedPullRequestsReplay(state, source.vendor, *adapter, parts_.log));
  }
  drain.Steps().AddReplayConsumers(consumers);
  if (!consumers.empty() && drain.TranscriptAllowed(parts_.transcript_path)) {
    co_await TranscriptReplay::ReplayAsync(parts_.transcript_path, state.lines_processed, consumers, cancel, parts_.log,
                                           &parts_.beat_throttle);
  }
  if (plan->wants_replay && plan->complete) plan->complete();
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  co_return Result<void>();
}

boost::asio::awaitable<Result<bool>> RecorderConnection::SeedCursorByteOffsetAsync(int32_t line, CancelToken cancel) {
  WatchState& state = parts_.state;
  if (!parts_.drain.Steps().GuardsRewrites()) {
    state.lines_processed = line;
    co_return true;
  }
  auto resolved = co_await TranscriptReader::ResolveByteOffsetForLineAsync(parts_.transcript_path, line, cancel);
  if (!resolved) co_return resolved.error();
  if (*resolved) {
    parts_.drain.Steps().GuardedRead()->get().Seek((*resolved)->first);
    state.lines_processed = (*resolved)->second;
    co_return true;
  }
  parts_.drain.Steps().GuardedRead()->get().FrontierBeyondTranscript(line);
  co_return false;
}

boost::asio::awaitable<void> RecorderConnection::ReregisterAsync(std::shared_ptr<void> keep_alive) {
  Result<bool> ok = co_await GatedReregisterAsync(parts_.stop.Token(), std::move(keep_alive));
  parts_.drain.PublishAckedLines();
  if (ok && !*ok) {
    parts_.log.Log(recorder_log::kLogReconnectFrontierBeyond);
    parts_.stop.Cancel();
    co_return;
  }
  if (!ok && !ok.error().IsCancelled()) {
    parts_.log.Log(recorder_log::kLogReregisterFailed, ok.error().message);
    if (fails_on_lost_registration_) fault_ = ok.error();
  }
}

boost::asio::awaitable<Result<bool>> RecorderConnection::GatedReregisterAsync(CancelToken cancel,
                                                                              std::shared_ptr<void> keep_alive) {
  AsyncGate& gate = parts_.drain.Gate();
  if (!co_await gate.Acquire(cancel)) co_return Error::Cancelled();
  struct Release {
    AsyncGate& gate;
    ~Release() { gate.Release(); }
  } release{gate};
  Result<int32_t> next = co_await ConnectAsync(cancel, std::nullopt, std::move(keep_alive));
  if (!next) co_return next.error();
  if (*next >= parts_.state.lines_processed) co_return true;
  parts_.log.Log(recorder_log::kLogServerBehind, *next, parts_.state.lines_processed);
  Result<bool> ok = co_await SeedCursorByteOffsetAsync(*next, cancel);
  if (!ok || !*ok) co_return ok;
  parts_.drain.Steps().Rewound();
  co_return true;
}

void RecorderConnection::Cancel() { CancelOffThread(connect_, parts_.executor); }

}  // namespace drav
