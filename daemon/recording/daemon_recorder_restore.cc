#include <exception>
#include <set>
#include <utility>

#include "core/async/await_all.h"
#include "core/recording/session_end_record.h"
#include "core/recording/spool_partition.h"
#include "core/recording/transcript_spool.h"
#include "core/recording/watcher_liveness.h"
#include "daemon/recording/daemon_recorder.h"
#include "daemon/recording/daemon_recorder_log.h"
#include "daemon/recording/daemon_recorder_tracked.h"

namespace drav {

namespace asio = boost::asio;
using namespace recorder_log;

asio::awaitable<void> DaemonRecorder::RestoreAsync(const IRecordingScope& scope, CancelToken cancel) {
  std::vector<RecordedSource> left = sources_.Load();
  std::set<std::string> sessions;
  std::set<std::string> keys;
  for (const RecordedSource& source : left) {
    sessions.insert(source.session_id);
    keys.insert(source.Key());
  }
  SessionEndRecord::Prune(paths_, time_.UtcNow(), sessions);
  input_logs_.Reap(keys);
  if (left.empty()) co_return;
  std::optional<bool> records = co_await ServerRecordsAsync(cancel);
  if (!records) {
    logger_.Log(kLogRestoreUnanswered, left.size());
    background_.Spawn("recording late restore", RestoreOnAnswerAsync(scope, background_.Token()));
    co_return;
  }
  co_await RestoreLeftAsync(std::move(left), *records, scope, cancel);
}

asio::awaitable<std::optional<bool>> DaemonRecorder::ServerRecordsAsync(CancelToken cancel) {
  if (!settings_.record_hosted_claude) co_return false;
  TimeLimit limit = co_await TimeLimit::Start(time_, kAnswerWait, cancel);
  Result<bool> answer = co_await probe_.Answered().Wait(limit.Token());
  if (!answer) co_return std::nullopt;
  co_return *answer;
}

asio::awaitable<void> DaemonRecorder::RestoreOnAnswerAsync(const IRecordingScope& scope, CancelToken stop) {
  try {
    Result<bool> answer = co_await probe_.Answered().Wait(stop);
    if (!answer || stopping_) co_return;
    co_await RestoreLeftAsync(sources_.Load(), *answer, scope, stop);
    if (settle_argument_) SettleRestoredAsync(settle_argument_);
  } catch (const std::exception& e) {
    logger_.LogText(kLogLateRestoreFailed.level, kLogLateRestoreFailed.event_id,
                    std::string(kLogLateRestoreFailed.text_template) + "\n" + EscapeLogText(e.what()));
  }
}

asio::awaitable<void> DaemonRecorder::RestoreLeftAsync(std::vector<RecordedSource> left, bool server_records,
                                                       const IRecordingScope& scope, CancelToken cancel) {
  const std::optional<bool> left_to_hooks = scope.LeftToHooks();
  const bool restore = server_records && left_to_hooks == false;
  std::vector<asio::awaitable<void>> steps;
  for (RecordedSource& source : left) {
    if (restore) {
      steps.push_back(RestoreOneAsync(std::move(source), cancel));
    } else {
      steps.push_back(LetGoAsync(std::move(source), scope, cancel));
    }
  }
  co_await AwaitAll(std::move(steps));
}

asio::awaitable<void> DaemonRecorder::RestoreOneAsync(RecordedSource source, CancelToken cancel) {
  const std::string key = source.Key();
  Result<KeyedAsyncGate::Releaser> entered = co_await claim_gate_.EnterAsync(key, cancel);
  if (!entered) co_return;
  KeyedAsyncGate::Releaser held = std::move(*entered);
  if (Find(key)) co_return;
  ClaimOutcome outcome = ClaimOutcome::kContended;
  if (Acceptable(source, false)) {
    const Clock::SteadyTime started = time_.SteadyNow();
    for (;;) {
      const auto [taken, held_by_us] = co_await TakeOnceAsync(source);
      outcome = taken;
      if (outcome == ClaimOutcome::kTaken) {
        RecordedSource next = source;
        next.drained = false;
        if (source.drained) (void)sources_.TryAdd(next);
        Entry entry = Track(std::move(next));
        entry->restored = true;
        entry->owns_session_end = held_by_us;
        (void)Start(entry);
        co_return;
      }
      if (outcome == ClaimOutcome::kDisabled) {
        co_await ForgetDisabledAsync(source, cancel);
        co_return;
      }
      if (outcome != ClaimOutcome::kContended || time_.SteadyNow() - started >= kRestoreContention) break;
      if (!co_await time_.Wait(kRestoreRetry, cancel)) co_return;
    }
  }
  logger_.Log(kLogNotRestored, key, ClaimOutcomeName(outcome));
  co_await LetGoOfOwnClaimAsync(key, cancel);
  sources_.Remove(key);
}

asio::awaitable<void> DaemonRecorder::LetGoAsync(RecordedSource source, const IRecordingScope& scope,
                                                 CancelToken cancel) {
  const std::string key = source.Key();
  Result<KeyedAsyncGate::Releaser> entered = co_await claim_gate_.EnterAsync(key, cancel);
  if (!entered) co_return;
  KeyedAsyncGate::Releaser held = std::move(*entered);
  if (Find(key)) co_return;
  if (IsDisabled(source)) {
    co_await ForgetDisabledAsync(std::move(source), cancel);
    co_return;
  }
  co_await LetGoOfOwnClaimAsync(key, cancel);
  if (!scope.LeftToHooks().has_value()) {
    logger_.Log(kLogScopeUnreadable, key);
    co_return;
  }
  const bool may_import = scope.MayImport(source.cwd.value_or(""));
  let_go_.emplace_back(std::move(source), may_import);
}

void DaemonRecorder::SettleRestoredAsync(std::shared_ptr<const IAgentsRunning> running) {
  if (!running) return;
  settle_argument_ = running;
  std::vector<Entry> snapshot;
  for (const auto& [key, entry] : tracked_) snapshot.push_back(entry);
  for (const Entry& entry : snapshot) {
    if (!entry->restored || IsRunning(entry->source, *running)) continue;
    if (!entry->source.process) {
      FinishQuietly(entry->source.Key());
    } else if (!TryFollowClaimant(entry, *entry->source.process)) {
      EndExited(entry, *entry->source.process);
    }
  }
  while (!let_go_.empty()) {
    auto [source, may_import] = std::move(let_go_.front());
    let_go_.pop_front();
    background_.Spawn("recording settle let-go " + source.Key(), SettleLetGoAsync(std::move(source), may_import, running));
  }
}

bool DaemonRecorder::IsRunning(const RecordedSource& source, const IAgentsRunning& running) const {
  if (source.process) return !source.process->HasExited();
  if (!source.agent_id.empty()) return running.IsRunning(source.agent_id);
  return false;
}

asio::awaitable<void> DaemonRecorder::SettleLetGoAsync(RecordedSource source, bool may_import,
                                                       std::shared_ptr<const IAgentsRunning> running) {
  const std::string key = source.Key();
  Result<KeyedAsyncGate::Releaser> entered = co_await claim_gate_.EnterAsync(key, background_.Token());
  if (!entered) co_return;
  KeyedAsyncGate::Releaser held = std::move(*entered);
  if (Find(key)) co_return;
  if (IsDisabled(source)) {
    co_await ForgetDisabledAsync(std::move(source), background_.Token());
    co_return;
  }
  if (may_import && !source.drained && !IsRunning(source, *running) && !WatcherLiveness::PidAlive(paths_, key)) {
    MarkForImport(source);
  }
  sources_.Remove(key);
}

void DaemonRecorder::MarkForImport(const RecordedSource& source) {
  const std::string key = source.Key();
  try {
    const TranscriptSpool spool(
        SpoolPartition::Server(settings_.config_root.Path("transcript-spool"), settings_.server_url), time_,
        TranscriptSpool::StandardErrorSink(), kTranscriptSpoolCap);
    if (spool.MarkNeedsImport(source.session_id, kImportReason)) logger_.Log(kLogMarkedForImport, key);
  } catch (const std::exception& e) {
    LogFailure(kLogMarkFailed, key, e.what());
  }
}

void DaemonRecorder::SaidNo() {
  background_.Spawn("recording let every source go", LetEverySourceGoAsync());
}

asio::awaitable<void> DaemonRecorder::LetEverySourceGoAsync() {
  std::vector<Entry> snapshot;
  for (const auto& [key, entry] : tracked_) snapshot.push_back(entry);
  std::vector<asio::awaitable<void>> steps;
  for (const Entry& entry : snapshot) {
    const std::string key = entry->source.Key();
    if (entry->started) {
      steps.push_back(FinishQuietlyAsync(key, background_.Token()));
      continue;
    }
    steps.push_back([](DaemonRecorder* self, Entry unstarted, CancelToken cancel) -> asio::awaitable<void> {
      Result<KeyedAsyncGate::Releaser> entered = co_await self->claim_gate_.EnterAsync(unstarted->source.Key(), cancel);
      if (!entered) co_return;
      KeyedAsyncGate::Releaser held = std::move(*entered);
      self->Forget(unstarted);
    }(this, entry, background_.Token()));
  }
  co_await AwaitAll(std::move(steps));
}

}  // namespace drav
