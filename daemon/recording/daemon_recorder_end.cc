#include <exception>
#include <utility>

#include "core/recording/agent_session_notes.h"
#include "core/recording/session_end_record.h"
#include "core/recording/session_ids.h"
#include "core/recording/watcher_liveness.h"
#include "daemon/recording/daemon_recorder.h"
#include "daemon/recording/daemon_recorder_log.h"
#include "daemon/recording/daemon_recorder_tracked.h"

namespace drav {

namespace asio = boost::asio;
using namespace recorder_log;

void DaemonRecorder::OnAttemptEnded(const RecorderAttemptEnded& ended) {
  if (!ended.source_ended) return;
  Entry entry = Find(ended.source.Key());
  if (!entry) return;
  if (!ended.failure && !ended.lost_claim && !ended.left_lines) entry->drained_cleanly = true;
  if (stopping_ && !ended.lost_claim) return;
  entry->MoveEnd(Tracked::kAttemptEnded);
  entry->attempt_ended = true;
  background_.Spawn("recording settle " + ended.source.Key(), SettleAsync(entry, ended.lost_claim));
}

asio::awaitable<void> DaemonRecorder::SettleAsync(Entry entry, bool lost_claim) {
  const std::string key = entry->source.Key();
  try {
    Result<KeyedAsyncGate::Releaser> entered = co_await claim_gate_.EnterAsync(key, background_.Token());
    if (!entered) {
      entry->last_attempt_done.TrySet(Done{});
      entry->settled.TrySet(Done{});
      co_return;
    }
    KeyedAsyncGate::Releaser held = std::move(*entered);
    if (host_) (void)co_await host_->FinishAsync(key, background_.Token(), false);
    if (entry->leaving || IsDisabled(entry->source)) {
      if (link_) {
        background_.Spawn("recording silence", [](IRecorderLink& link, std::string id) -> asio::awaitable<void> {
          (void)co_await link.Transport().SilenceAsync(id);
        }(*link_, entry->source.session_id));
      }
      co_await ForgetDisabledAsync(entry->source, background_.Token());
    }
    entry->last_attempt_done.TrySet(Done{});
    if (lost_claim) {
      sources_.Remove(key);
      if (IsCurrent(entry)) tracked_.erase(key);
      entry->settled.TrySet(Done{});
      co_return;
    }
    const bool exited_main = entry->end_state == Tracked::kProcessExited && entry->owns_session_end &&
                             !entry->leaving && !entry->source.subagent_id;
    if (!exited_main) {
      if (entry->drained_cleanly && entry->finishing) input_logs_.Delete(key);
      Forget(entry);
      co_return;
    }
    if (!stopping_) {
      entry->ending_session = true;
      background_.Spawn("recording session end " + key, EndSessionAsync(entry));
      co_return;
    }
    if (entry->drained_cleanly) {
      RecordedSource drained = entry->source;
      drained.drained = true;
      (void)sources_.TryAdd(drained);
    }
    entry->settled.TrySet(Done{});
  } catch (const std::exception& e) {
    LogFailure(kLogFinishFailed, key, e.what());
    entry->last_attempt_done.TrySet(Done{});
    entry->settled.TrySet(Done{});
  }
}

void DaemonRecorder::EndExited(const Entry& entry, const ProcessIncarnation& process) {
  if (!entry->MoveEnd(Tracked::kProcessExited)) return;
  logger_.Log(kLogProcessExited, process.pid, entry->source.Key());
  entry->finishing = true;
  FinishQuietly(entry->source.Key());
}

std::optional<ProcessIncarnation> DaemonRecorder::LiveClaimant(const RecordedSource& source,
                                                               const std::optional<ProcessIncarnation>& exited) const {
  std::optional<SessionId> session = SessionId::Parse(source.session_id);
  if (!session) return std::nullopt;
  const AgentSessionNotes notes(settings_.config_root);
  return notes.LiveClaimant(*session, [&](int pid, std::string_view token) {
    const ProcessIncarnation candidate{.pid = pid, .start_token = std::string(token)};
    if (exited && candidate == *exited) return true;
    if (exited && exited->pid == pid) return true;
    if (candidate.HasExited()) return true;
    return SessionEndRecord::IsSettled(paths_, source.session_id, candidate);
  });
}

void DaemonRecorder::SettleEndRecord(const RecordedSource& source) {
  if (source.process) SessionEndRecord::Settle(paths_, source.session_id, *source.process, time_.UtcNow());
}

bool DaemonRecorder::TryFollowClaimant(const Entry& entry, const ProcessIncarnation& process) {
  if (entry->source.subagent_id) return false;
  std::optional<ProcessIncarnation> claimant = LiveClaimant(entry->source, process);
  if (!claimant) return false;
  const std::string key = entry->source.Key();
  logger_.Log(kLogFollowed, process.pid, key, claimant->pid);
  SessionEndRecord::Settle(paths_, entry->source.session_id, process, time_.UtcNow());
  RecordedSource next = entry->source;
  next.process = *claimant;
  entry->source = next;
  entry->owns_session_end = true;
  if (sources_.TryAdd(next)) return true;
  if (entry->end_state != Tracked::kNone) return true;
  entry->end_state = Tracked::kAttemptEnded;
  logger_.Log(kLogFollowUnlisted, key);
  FinishQuietly(key);
  return true;
}

asio::awaitable<void> DaemonRecorder::FollowAsync(Entry entry, ProcessIncarnation claimant) {
  const std::string key = entry->source.Key();
  try {
    Result<KeyedAsyncGate::Releaser> entered = co_await claim_gate_.EnterAsync(key, background_.Token());
    if (!entered) co_return;
    KeyedAsyncGate::Releaser held = std::move(*entered);
    FollowLocked(entry, claimant);
  } catch (const std::exception& e) {
    LogFailure(kLogFinishFailed, key, e.what());
  }
}

void DaemonRecorder::FollowLocked(const Entry& entry, const ProcessIncarnation& claimant) {
  SettleEndRecord(entry->source);
  if (stopping_ || !IsCurrent(entry)) return;
  const std::string key = entry->source.Key();
  if (!entry->leaving && !IsDisabled(entry->source)) {
    RecordedSource next = entry->source;
    next.process = claimant;
    next.drained = false;
    if (claims_.Keeps(key) && sources_.TryAdd(next)) {
      logger_.Log(kLogFollowed, entry->source.process ? entry->source.process->pid : 0, key, claimant.pid);
      Entry followed = Track(std::move(next));
      entry->settled.TrySet(Done{});
      (void)Start(followed);
      return;
    }
  }
  Forget(entry);
}

asio::awaitable<void> DaemonRecorder::EndSessionAsync(Entry entry) {
  const CancelToken stop = background_.Token();
  std::chrono::nanoseconds waited{0};
  for (;;) {
    const std::chrono::nanoseconds next =
        waited >= kClaimantWait ? std::chrono::nanoseconds(kEndStep)
                                : std::min<std::chrono::nanoseconds>(kEndStep, kClaimantWait - waited);
    if (!co_await time_.Wait(next, stop)) co_return;
    waited += next;
    if (!IsCurrent(entry)) co_return;
    if (waited < kClaimantWait) {
      if (std::optional<ProcessIncarnation> claimant = LiveClaimant(entry->source, entry->source.process)) {
        co_await FollowAsync(entry, *claimant);
        co_return;
      }
      continue;
    }
    if (co_await DecideEndAsync(entry)) co_return;
  }
}

asio::awaitable<bool> DaemonRecorder::DecideEndAsync(Entry entry) {
  const std::string key = entry->source.Key();
  try {
    Result<KeyedAsyncGate::Releaser> entered = co_await claim_gate_.EnterAsync(key, background_.Token());
    if (!entered) co_return true;
    KeyedAsyncGate::Releaser held = std::move(*entered);
    if (stopping_ || !IsCurrent(entry)) co_return true;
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
    Forget(entry);
    co_return true;
  } catch (const std::exception& e) {
    LogFailure(kLogFinishFailed, key, e.what());
    Forget(entry);
    co_return true;
  }
}

asio::awaitable<bool> DaemonRecorder::PostEndAsync(Entry entry) {
  const std::string key = entry->source.Key();
  const std::optional<std::string_view> reason = SessionEnd::DecideEndReason(true, false, false, false, false);
  const auto now = time_.UtcNow();
  if (entry->leaving || IsDisabled(entry->source) || !entry->source.process || entry->source.subagent_id || !reason) {
    logger_.Log(kLogNoEndPosted, key);
    co_return true;
  }
  const ProcessIncarnation process = *entry->source.process;
  switch (SessionEndRecord::TryClaim(paths_, entry->source.session_id, process, now)) {
    case SessionEndClaim::kFinished:
      logger_.Log(kLogNoEndPosted, key);
      co_return true;
    case SessionEndClaim::kHeld:
      co_return false;
    case SessionEndClaim::kClaimed:
      break;
  }
  std::string body = SessionEnd::ParentExitEndBody(entry->source.session_id, entry->source.transcript_path,
                                                   entry->source.cwd, *reason, now, settings_.run);
  const SessionEndDelivery delivery = co_await parts_.session_ends->PostAsync(entry->source, std::move(body));
  switch (delivery) {
    case SessionEndDelivery::kDelivered:
      SessionEndRecord::MarkPosted(paths_, entry->source.session_id, process, time_.UtcNow());
      co_return true;
    case SessionEndDelivery::kRejected:
      SessionEndRecord::Settle(paths_, entry->source.session_id, process, time_.UtcNow());
      co_return true;
    case SessionEndDelivery::kLost:
      break;
  }
  logger_.Log(kLogEndNotPosted, key);
  co_return false;
}

asio::awaitable<bool> DaemonRecorder::FinishForHookAsync(std::string key, std::optional<ProcessIncarnation> process,
                                                         CancelToken cancel) {
  bool followed = false;
  for (;;) {
    Entry entry = Find(key);
    if (!entry) co_return false;
    if (entry->end_state != Tracked::kProcessExited) {
      if (process && entry->source.process && *process != *entry->source.process) co_return true;
      if (!MayFinish(entry)) co_return false;
      if (process && process == entry->source.process && TryFollowClaimant(entry, *process)) co_return true;
      if (entry->MoveEnd(Tracked::kHookFinishing) || entry->end_state != Tracked::kProcessExited) {
        co_return co_await FinishAsync(key, cancel, true);
      }
    }
    if (!co_await entry->last_attempt_done.Wait(cancel)) co_return false;
    if (followed || entry->source.subagent_id) co_return true;
    if (process == entry->source.process) {
      if (std::optional<ProcessIncarnation> claimant = LiveClaimant(entry->source, entry->source.process)) {
        co_await FollowAsync(entry, *claimant);
      }
      co_return true;
    }
    if (process) {
      if (SessionEndRecord::IsSettled(paths_, entry->source.session_id, *process)) co_return true;
      co_await FollowAsync(entry, *process);
      followed = true;
      continue;
    }
    SettleEndRecord(entry->source);
    co_return true;
  }
}

}  // namespace drav
