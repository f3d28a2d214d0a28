/*
 * Takes a tracked source from the end of its recording to a closed session end, or hands it to
 * another process that carries the session on. An end arrives through OnAttemptEnded, the process
 * watch or the hook's finish. SettleAsync closes the run and, for a main transcript whose process
 * exited, starts EndSessionAsync, which looks for a claimant and then has DecideEndAsync follow,
 * post or forget. The entry's end_state and flags carry the outcome between these steps.
 * FollowLocked and DecideEndAsync check under the gate that the entry is still current, since
 * another step may have replaced it.
 */
#include "daemon/recording/recorder_session_ends.h"

#include <exception>
#include <utility>

#include "core/recording/agent_session_notes.h"
#include "core/recording/session_end_record.h"
#include "core/recording/session_ids.h"
#include "recording/recorder_log.h"
#include "recording/session_end.h"

namespace drav {

namespace asio = boost::asio;
using namespace recorder_log;
using Entry = TrackedSources::Entry;

RecorderSessionEnds::RecorderSessionEnds(TrackedSources& sources, IRecordingSteps& steps, TaskScope& background,
                                         InputLogs& input_logs, ISessionEndPosting& posting, SessionEndRun run,
                                         std::chrono::nanoseconds claimant_wait, ConfigRoot config_root,
                                         const Clock& time, AtomicWriteCalls& writes, Logger logger)
    : sources_(sources),
      steps_(steps),
      background_(background),
      input_logs_(input_logs),
      posting_(posting),
      run_(std::move(run)),
      claimant_wait_(claimant_wait),
      config_root_(std::move(config_root)),
      time_(time),
      writes_(writes),
      logger_(std::move(logger)) {}

// The flags are set before the stopping check, so they hold even when no settling follows. During
// a shutdown only a lost claim is still settled from here.
void RecorderSessionEnds::OnAttemptEnded(const RecorderAttemptEnded& ended) {
  if (!ended.source_ended) return;
  Entry entry = sources_.Find(ended.source.Key());
  if (!entry) return;
  if (!ended.failure && !ended.lost_claim && !ended.left_lines) entry->drained_cleanly = true;
  if (ended.ended_on_shutdown) entry->ended_on_shutdown = true;
  if (steps_.Stopping() && !ended.lost_claim) return;
  entry->MoveEnd(TrackedSource::kAttemptEnded);
  entry->attempt_ended = true;
  background_.Spawn("recording settle " + ended.source.Key(), SettleAsync(entry, ended.lost_claim));
}

// ---- the process-exit watch ----

void RecorderSessionEnds::WatchProcesses() {
  if (std::exchange(watching_, true)) return;
  background_.Spawn("recording process watch", WatchProcessesAsync(background_.Token()));
}

asio::awaitable<void> RecorderSessionEnds::WatchProcessesAsync(CancelToken cancel) {
  for (;;) {
    if (!co_await time_.Wait(kProcessCheck, cancel)) co_return;
    try {
      FinishExitedProcesses();
    } catch (const std::exception& e) {
      logger_.Log(kLogProcessCheckFailed, e.what());
    }
  }
}

void RecorderSessionEnds::FinishExitedProcesses() {
  for (const Entry& entry : sources_.Snapshot()) {
    if (!entry->source.process || !entry->started || entry->IsLeaving()) continue;
    const ProcessIncarnation process = *entry->source.process;
    if (!process.HasExited()) continue;
    if (!TryFollowClaimant(entry, process)) EndExited(entry, process);
  }
}

// ---- settling ----

asio::awaitable<void> RecorderSessionEnds::SettleAsync(Entry entry, bool lost_claim) {
  const std::string key = entry->source.Key();
  try {
    Result<KeyedAsyncGate::Releaser> entered = co_await sources_.Gate().EnterAsync(key, background_.Token());
    if (!entered) {
      // Both events are set on the paths that give up too, or a coroutine waiting on them would
      // hang until its own cancel.
      entry->last_attempt_done.TrySet(Done{});
      entry->settled.TrySet(Done{});
      co_return;
    }
    KeyedAsyncGate::Releaser held = std::move(*entered);
    co_await steps_.EndRunAsync(key, background_.Token());
    if (entry->leaving || sources_.IsDisabled(entry->source)) {
      steps_.Silence(entry->source.session_id);
      co_await steps_.ForgetDisabledAsync(entry->source, background_.Token());
    }
    // Wakes FinishForHookAsync; a follow it then starts waits at the gate until this settling
    // releases it.
    entry->last_attempt_done.TrySet(Done{});
    if (lost_claim) {
      sources_.Drop(entry);
      entry->settled.TrySet(Done{});
      co_return;
    }
    // A session end is due just for a main transcript that this daemon owns and whose process
    // exited or whose attempt ended on shutdown. A subagent's source with an exited process, for
    // example, is forgotten without one.
    const bool ended = entry->end_state == TrackedSource::kProcessExited || entry->ended_on_shutdown;
    const bool exited_main = ended && entry->owns_session_end && !entry->leaving && !entry->source.subagent_id;
    if (!exited_main) {
      if (entry->drained_cleanly && entry->finishing) input_logs_.Delete(key);
      sources_.Forget(entry);
      co_return;
    }
    if (!steps_.Stopping()) {
      // The entry stays tracked and settled stays unset, as the session may still pass to a
      // claimant.
      entry->ending_session = true;
      background_.Spawn("recording session end " + key, EndSessionAsync(entry));
      co_return;
    }
    // Reached when the shutdown began after this settling was spawned. Listing the source as
    // drained tells the next restore that it needs no import if it is let go.
    if (entry->drained_cleanly) {
      RecordedSource drained = entry->source;
      drained.drained = true;
      (void)sources_.List().TryAdd(drained);
    }
    entry->settled.TrySet(Done{});
  } catch (const std::exception& e) {
    logger_.Log(kLogFinishFailed, key, e.what());
    entry->last_attempt_done.TrySet(Done{});
    entry->settled.TrySet(Done{});
  }
}

void RecorderSessionEnds::EndExited(const Entry& entry, const ProcessIncarnation& process) {
  if (!entry->MoveEnd(TrackedSource::kProcessExited)) return;
  logger_.Log(kLogProcessExited, process.pid, entry->source.Key());
  // Set before the finish, since SettleAsync deletes the input log only for an entry that is
  // finishing and drained cleanly.
  entry->finishing = true;
  steps_.FinishQuietly(entry->source.Key());
}

// ---- following a claimant ----

std::optional<ProcessIncarnation> RecorderSessionEnds::LiveClaimant(
    const RecordedSource& source, const std::optional<ProcessIncarnation>& exited) const {
  std::optional<SessionId> session = SessionId::Parse(source.session_id);
  if (!session) return std::nullopt;
  const AgentSessionNotes notes(config_root_);
  // The callback answers true for a candidate that cannot carry the session on. With exited pid
  // 412, a note for pid 412 is ruled out whatever its start token; so is a process that has exited
  // or whose end is already settled.
  return notes.LiveClaimant(*session, [&](int pid, std::string_view token) {
    const ProcessIncarnation candidate{.pid = pid, .start_token = std::string(token)};
    if (exited && candidate == *exited) return true;
    if (exited && exited->pid == pid) return true;
    if (candidate.HasExited()) return true;
    return SessionEndRecord::IsSettled(sources_.Paths(), source.session_id, candidate);
  });
}

void RecorderSessionEnds::SettleEndRecord(const RecordedSource& source) {
  if (source.process)
    SessionEndRecord::Settle(writes_, sources_.Paths(), source.session_id, *source.process, time_.UtcNow());
}

// Changes the entry in place, so its recording runs on under the new process. True means that a
// claimant was found, even if the recording then has to finish, so callers must not end the
// session after it.
bool RecorderSessionEnds::TryFollowClaimant(const Entry& entry, const ProcessIncarnation& process) {
  if (entry->source.subagent_id) return false;
  std::optional<ProcessIncarnation> claimant = LiveClaimant(entry->source, process);
  if (!claimant) return false;
  const std::string key = entry->source.Key();
  logger_.Log(kLogFollowed, process.pid, key, claimant->pid);
  // Settled before the entry drops the old process, so that LiveClaimant passes that process over
  // from now on.
  SessionEndRecord::Settle(writes_, sources_.Paths(), entry->source.session_id, process, time_.UtcNow());
  RecordedSource next = entry->source;
  next.process = *claimant;
  entry->source = next;
  entry->owns_session_end = true;
  if (sources_.List().TryAdd(next)) return true;
  if (entry->end_state != TrackedSource::kNone) return true;
  // An entry that cannot be listed is finished, but as an ended attempt: kProcessExited would make
  // SettleAsync start a session end although the session runs on.
  entry->end_state = TrackedSource::kAttemptEnded;
  logger_.Log(kLogFollowUnlisted, key);
  steps_.FinishQuietly(key);
  return true;
}

asio::awaitable<void> RecorderSessionEnds::FollowAsync(Entry entry, ProcessIncarnation claimant) {
  const std::string key = entry->source.Key();
  try {
    Result<KeyedAsyncGate::Releaser> entered = co_await sources_.Gate().EnterAsync(key, background_.Token());
    if (!entered) co_return;
    KeyedAsyncGate::Releaser held = std::move(*entered);
    FollowLocked(entry, claimant);
  } catch (const std::exception& e) {
    logger_.Log(kLogFinishFailed, key, e.what());
  }
}

// The caller holds the key's gate. The old process's end is settled first, even when the entry is
// stale or the recorder is stopping.
void RecorderSessionEnds::FollowLocked(const Entry& entry, const ProcessIncarnation& claimant) {
  SettleEndRecord(entry->source);
  if (steps_.Stopping() || !sources_.IsCurrent(entry)) return;
  const std::string key = entry->source.Key();
  if (!entry->leaving && !sources_.IsDisabled(entry->source)) {
    RecordedSource next = entry->source;
    next.process = claimant;
    next.drained = false;
    // The listing is tried only while the claim is still kept; if either fails, the entry is
    // forgotten and the claimant is not recorded from here.
    if (sources_.Claims().Keeps(key) && sources_.List().TryAdd(next)) {
      logger_.Log(kLogFollowed, entry->source.process ? entry->source.process->pid : 0, key, claimant.pid);
      Entry followed = sources_.Track(std::move(next));
      entry->settled.TrySet(Done{});
      (void)steps_.Start(followed);
      return;
    }
  }
  sources_.Forget(entry);
}

// ---- the session end ----

asio::awaitable<void> RecorderSessionEnds::EndSessionAsync(Entry entry) {
  const CancelToken stop = background_.Token();
  std::chrono::nanoseconds waited{0};
  for (;;) {
    // Steps are 5 s, cut to what is left: a wait of 12 s gives 5, 5 and 2, with claimants looked
    // up at 5 and 10. Once the wait is used up, each further 5 s step tries the decision again
    // until it is final.
    const std::chrono::nanoseconds next = waited >= claimant_wait_
                                              ? std::chrono::nanoseconds(kEndStep)
                                              : std::min<std::chrono::nanoseconds>(kEndStep, claimant_wait_ - waited);
    if (!co_await time_.Wait(next, stop)) co_return;
    waited += next;
    if (!sources_.IsCurrent(entry)) co_return;
    if (waited < claimant_wait_) {
      if (std::optional<ProcessIncarnation> claimant = LiveClaimant(entry->source, entry->source.process)) {
        co_await FollowAsync(entry, *claimant);
        co_return;
      }
      continue;
    }
    if (co_await DecideEndAsync(entry)) co_return;
  }
}

// Returns true when the end is closed and false when EndSessionAsync should try again.
asio::awaitable<bool> RecorderSessionEnds::DecideEndAsync(Entry entry) {
  const std::string key = entry->source.Key();
  try {
    Result<KeyedAsyncGate::Releaser> entered = co_await sources_.Gate().EnterAsync(key, background_.Token());
    if (!entered) co_return true;
    KeyedAsyncGate::Releaser held = std::move(*entered);
    if (steps_.Stopping() || !sources_.IsCurrent(entry)) co_return true;
    // Looked up again under the gate, as a claimant may have come since the last step.
    std::optional<ProcessIncarnation> claimant = LiveClaimant(entry->source, entry->source.process);
    const int decision =
        SessionEnd::DecideSessionEnd(claimant.has_value(), nullptr, [](const RecordedSource&) { return false; });
    if (decision == 1) {
      FollowLocked(entry, *claimant);
      co_return true;
    }
    if (decision == 0) {
      if (!co_await PostEndAsync(entry)) co_return false;
    }
    sources_.Forget(entry);
    co_return true;
  } catch (const std::exception& e) {
    logger_.Log(kLogFinishFailed, key, e.what());
    sources_.Forget(entry);
    co_return true;
  }
}

// True closes the matter, whether or not an end was posted; false keeps the entry for another try.
asio::awaitable<bool> RecorderSessionEnds::PostEndAsync(Entry entry) {
  const std::string key = entry->source.Key();
  const std::optional<std::string_view> reason =
      SessionEnd::DecideEndReason(!entry->ended_on_shutdown, false, false, false, entry->ended_on_shutdown);
  const auto now = time_.UtcNow();
  if (entry->leaving || sources_.IsDisabled(entry->source) || !entry->source.process || entry->source.subagent_id ||
      !reason) {
    logger_.Log(kLogNoEndPosted, key);
    co_return true;
  }
  const ProcessIncarnation process = *entry->source.process;
  switch (SessionEndRecord::TryClaim(writes_, sources_.Paths(), entry->source.session_id, process, now)) {
    case SessionEndClaim::kFinished:
      logger_.Log(kLogNoEndPosted, key);
      co_return true;
    case SessionEndClaim::kHeld:
      co_return false;
    case SessionEndClaim::kClaimed:
      break;
  }
  std::string body = SessionEnd::ParentExitEndBody(entry->source.session_id, entry->source.transcript_path,
                                                   entry->source.cwd, *reason, now, run_);
  const SessionEndDelivery delivery = co_await posting_.PostAsync(entry->source, std::move(body));
  switch (delivery) {
    case SessionEndDelivery::kDelivered:
      SessionEndRecord::MarkPosted(writes_, sources_.Paths(), entry->source.session_id, process, time_.UtcNow());
      co_return true;
    // A rejected end is settled as final, while a lost one stays unsettled and is tried again at a
    // later step.
    case SessionEndDelivery::kRejected:
      SessionEndRecord::Settle(writes_, sources_.Paths(), entry->source.session_id, process, time_.UtcNow());
      co_return true;
    case SessionEndDelivery::kLost:
      break;
  }
  logger_.Log(kLogEndNotPosted, key);
  co_return false;
}

// ---- the hook's finish ----

asio::awaitable<bool> RecorderSessionEnds::FinishForHookAsync(std::string key,
                                                              std::optional<ProcessIncarnation> process,
                                                              CancelToken cancel) {
  bool followed = false;
  for (;;) {
    Entry entry = sources_.Find(key);
    if (!entry) co_return false;
    if (entry->end_state != TrackedSource::kProcessExited) {
      // The hook speaks for a process this entry does not follow, so the recording is left as it
      // is.
      if (process && entry->source.process && *process != *entry->source.process) co_return true;
      if (steps_.Stopping() || !entry->started || entry->leaving) co_return false;
      if (process && process == entry->source.process && TryFollowClaimant(entry, *process)) co_return true;
      if (entry->MoveEnd(TrackedSource::kHookFinishing) || entry->end_state != TrackedSource::kProcessExited) {
        co_return co_await steps_.FinishAsync(key, cancel, true);
      }
    }
    // The process exit came first, so the hook waits for the last attempt instead of finishing the
    // recording itself.
    if (!co_await entry->last_attempt_done.Wait(cancel)) co_return false;
    if (followed || entry->source.subagent_id) co_return true;
    if (process == entry->source.process) {
      if (std::optional<ProcessIncarnation> claimant = LiveClaimant(entry->source, entry->source.process)) {
        co_await FollowAsync(entry, *claimant);
      }
      co_return true;
    }
    if (process) {
      if (SessionEndRecord::IsSettled(sources_.Paths(), entry->source.session_id, *process)) co_return true;
      // The hook's process is not the exited one and its end is still open, so the session is
      // followed there. With 410 exited and a hook from 420, the next round looks up the entry
      // made for 420; followed keeps the loop from following twice.
      co_await FollowAsync(entry, *process);
      followed = true;
      continue;
    }
    // A hook that names no process closes the end record of the process the entry holds.
    SettleEndRecord(entry->source);
    co_return true;
  }
}

}  // namespace drav
