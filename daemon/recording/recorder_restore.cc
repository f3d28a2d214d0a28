/*
 * Goes through the listed sources at start, takes each one up again or lets it go, and later
 * settles both kinds against the running agents. RestoreAsync cleans up, gets the server's answer
 * and fans out to RestoreOneAsync or LetGoAsync; without an answer in time the same fan-out runs
 * later in the background. SettleRestoredAsync then finishes restored entries whose agent is gone
 * and empties let_go_, the queue LetGoAsync fills. The coroutines that handle one source hold its
 * key's gate and then check that nothing tracks it yet.
 */
#include "daemon/recording/recorder_restore.h"

#include <exception>
#include <set>
#include <utility>

#include "core/async/await_all.h"
#include "core/recording/session_end_record.h"
#include "core/recording/spool_partition.h"
#include "core/recording/transcript_spool.h"
#include "core/recording/watcher_liveness.h"
#include "recording/recorder_log.h"

namespace drav {

namespace asio = boost::asio;
using namespace recorder_log;
using Entry = TrackedSources::Entry;

RecorderRestore::RecorderRestore(TrackedSources& sources, IRecordingSteps& steps, RecorderSessionEnds& ends,
                                 TaskScope& background, InputLogs& input_logs, const RecordingProbe& probe,
                                 bool records, RecorderSpoolPlace spool, const Clock& time, Logger logger)
    : sources_(sources),
      steps_(steps),
      ends_(ends),
      background_(background),
      input_logs_(input_logs),
      probe_(probe),
      records_(records),
      spool_(std::move(spool)),
      time_(time),
      logger_(std::move(logger)) {}

asio::awaitable<void> RecorderRestore::RestoreAsync(const IRecordingScope& scope, CancelToken cancel) {
  std::vector<RecordedSource> left = sources_.List().Load();
  std::set<std::string> sessions;
  std::set<std::string> keys;
  for (const RecordedSource& source : left) {
    sessions.insert(source.session_id);
    keys.insert(source.Key());
  }
  // Both cleanups come before the empty check, so they run even when no source was left.
  SessionEndRecord::Prune(sources_.Paths(), time_.UtcNow(), sessions);
  input_logs_.Reap(keys);
  if (left.empty()) co_return;
  std::optional<bool> records = co_await ServerRecordsAsync(cancel);
  if (!records) {
    logger_.Log(kLogRestoreUnanswered, left.size());
    // The task keeps a reference to scope past this call, so the scope must outlive the background
    // work; it stops by the background's token, not by cancel.
    background_.Spawn("recording late restore", RestoreOnAnswerAsync(scope, background_.Token()));
    co_return;
  }
  co_await RestoreLeftAsync(std::move(left), *records, scope, cancel);
}

// Gives three answers: false at once when the switch is off, the server's own answer, or none when
// the 10 s wait ends first.
asio::awaitable<std::optional<bool>> RecorderRestore::ServerRecordsAsync(CancelToken cancel) {
  if (!records_) co_return false;
  TimeLimit limit = co_await TimeLimit::Start(time_, kAnswerWait, cancel);
  Result<bool> answer = co_await probe_.Answered().Wait(limit.Token());
  if (!answer) co_return std::nullopt;
  co_return *answer;
}

asio::awaitable<void> RecorderRestore::RestoreOnAnswerAsync(const IRecordingScope& scope, CancelToken stop) {
  try {
    Result<bool> answer = co_await probe_.Answered().Wait(stop);
    if (!answer || steps_.Stopping()) co_return;
    // The list is read anew because it may have changed during the wait.
    co_await RestoreLeftAsync(sources_.List().Load(), *answer, scope, stop);
    // If the agents became known before the answer, the first settling missed these sources, so it
    // is repeated; otherwise the coming SettleRestoredAsync call covers them.
    if (settle_argument_) SettleRestoredAsync(*settle_argument_);
  } catch (const std::exception& e) {
    logger_.Log(kLogLateRestoreFailed, e.what());
  }
}

asio::awaitable<void> RecorderRestore::RestoreLeftAsync(std::vector<RecordedSource> left, bool server_records,
                                                        const IRecordingScope& scope, CancelToken cancel) {
  const std::optional<bool> left_to_hooks = scope.LeftToHooks();
  // An unreadable scope is an empty optional, which does not equal false: even with server_records
  // true, the sources are then let go and none is restored.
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

asio::awaitable<void> RecorderRestore::RestoreOneAsync(RecordedSource source, CancelToken cancel) {
  const std::string key = source.Key();
  Result<KeyedAsyncGate::Releaser> entered = co_await sources_.Gate().EnterAsync(key, cancel);
  if (!entered) co_return;
  KeyedAsyncGate::Releaser held = std::move(*entered);
  if (sources_.Find(key)) co_return;
  ClaimOutcome outcome = ClaimOutcome::kContended;
  if (sources_.Acceptable(source, false)) {
    const Clock::SteadyTime started = time_.SteadyNow();
    for (;;) {
      const auto [taken, held_by_us] = co_await sources_.TakeOnceAsync(source);
      outcome = taken;
      if (outcome == ClaimOutcome::kTaken) {
        RecordedSource next = source;
        next.drained = false;
        // The drained mark goes as the recording resumes; left on, a later let-go would skip the
        // import mark for lines added since.
        if (source.drained) (void)sources_.List().TryAdd(next);
        Entry entry = sources_.Track(std::move(next));
        entry->restored = true;
        entry->owns_session_end = held_by_us;
        (void)steps_.Start(entry);
        co_return;
      }
      if (outcome == ClaimOutcome::kDisabled) {
        co_await steps_.ForgetDisabledAsync(source, cancel);
        co_return;
      }
      // Only contention is retried, about once a second until 65 s have passed, and the key's gate
      // stays held all the while.
      if (outcome != ClaimOutcome::kContended || time_.SteadyNow() - started >= kRestoreContention) break;
      // A cancelled wait leaves the listing in place, so a later start can find the source again.
      if (!co_await time_.Wait(kRestoreRetry, cancel)) co_return;
    }
  }
  logger_.Log(kLogNotRestored, key, ClaimOutcomeName(outcome));
  co_await sources_.LetGoOfOwnClaimAsync(key, cancel);
  sources_.List().Remove(key);
}

asio::awaitable<void> RecorderRestore::LetGoAsync(RecordedSource source, const IRecordingScope& scope,
                                                  CancelToken cancel) {
  const std::string key = source.Key();
  Result<KeyedAsyncGate::Releaser> entered = co_await sources_.Gate().EnterAsync(key, cancel);
  if (!entered) co_return;
  KeyedAsyncGate::Releaser held = std::move(*entered);
  if (sources_.Find(key)) co_return;
  if (sources_.IsDisabled(source)) {
    co_await steps_.ForgetDisabledAsync(std::move(source), cancel);
    co_return;
  }
  co_await sources_.LetGoOfOwnClaimAsync(key, cancel);
  // The claim is given up but the listing stays, so the source can be judged again at a later
  // start.
  if (!scope.LeftToHooks().has_value()) {
    logger_.Log(kLogScopeUnreadable, key);
    co_return;
  }
  // Decided before the move empties the source and queued with it; the listing stays until
  // SettleLetGoAsync removes it.
  const bool may_import = scope.MayImport(source.cwd.value_or(""));
  let_go_.emplace_back(std::move(source), may_import);
}

void RecorderRestore::SettleRestoredAsync(Shared<const IAgentsRunning> running) {
  settle_argument_ = running;
  for (const Entry& entry : sources_.Snapshot()) {
    if (!entry->restored || IsRunning(entry->source, *running)) continue;
    if (!entry->source.process) {
      steps_.FinishQuietly(entry->source.Key());
    } else if (!ends_.TryFollowClaimant(entry, *entry->source.process)) {
      ends_.EndExited(entry, *entry->source.process);
    }
  }
  // Each pair leaves the queue before its task starts, so a second call handles just what was
  // queued since.
  while (!let_go_.empty()) {
    auto [source, may_import] = std::move(let_go_.front());
    let_go_.pop_front();
    background_.Spawn("recording settle let-go " + source.Key(),
                      SettleLetGoAsync(std::move(source), may_import, running));
  }
}

// A process decides alone: once it has exited, the source counts as not running even if its agent
// id still runs. A source with neither is not running.
bool RecorderRestore::IsRunning(const RecordedSource& source, const IAgentsRunning& running) {
  if (source.process) return !source.process->HasExited();
  if (!source.agent_id.empty()) return running.IsRunning(source.agent_id);
  return false;
}

asio::awaitable<void> RecorderRestore::SettleLetGoAsync(RecordedSource source, bool may_import,
                                                        Shared<const IAgentsRunning> running) {
  const std::string key = source.Key();
  Result<KeyedAsyncGate::Releaser> entered = co_await sources_.Gate().EnterAsync(key, background_.Token());
  if (!entered) co_return;
  KeyedAsyncGate::Releaser held = std::move(*entered);
  if (sources_.Find(key)) co_return;
  if (sources_.IsDisabled(source)) {
    co_await steps_.ForgetDisabledAsync(std::move(source), background_.Token());
    co_return;
  }
  if (may_import && !source.drained && !IsRunning(source, *running) &&
      !WatcherLiveness::PidAlive(sources_.Paths(), key)) {
    MarkForImport(source);
  }
  sources_.List().Remove(key);
}

// Catches its failures so that the caller still removes the listing.
void RecorderRestore::MarkForImport(const RecordedSource& source) {
  const std::string key = source.Key();
  try {
    LoggedSpoolFailures failures(logger_);
    const TranscriptSpool spool(SpoolPartition::Server(spool_.config_root.Path("transcript-spool"), spool_.server_url),
                                time_, failures, spool_.writes, kTranscriptSpoolCap);
    if (spool.MarkNeedsImport(source.session_id, kImportReason)) logger_.Log(kLogMarkedForImport, key);
  } catch (const std::exception& e) {
    logger_.Log(kLogMarkFailed, key, e.what());
  }
}

}  // namespace drav
