/*
 * Keeps the stored resume entries in step with live agents, and tracks in memory which entries are
 * being resumed and by which attempt. Writes built from a live agent are merged into the stored
 * entry under ledger_lock_ and the store's own entry lock. The set of participant ids picks the
 * store, so an id must be added before its entry is read, written or deleted there. The resuming
 * set and the attempts share resuming_mutex_, so one critical section sees both. A resume goes
 * through BeginResuming, StartAttempt and EndAttempt in that order; a withdrawal only flags the
 * attempt, and EndAttempt hands the flags back and forgets it.
 */
#include "daemon/orchestrator/resume/agent_resume_ledger.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <utility>

#include "core/accounts/account_resolution.h"
#include "core/async/thread_pool.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/base/ascii_text.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/local/local_agent_facts.h"
#include "daemon/orchestrator/resume/resume_decisions.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// Carries a recorded session end over into a rewritten entry, which would otherwise lose it. The
// four fields describe one commit and are copied together, unset ones included, so the entry never
// mixes two commits.
void KeepEndCommit(ResumeLedgerEntry& entry, const ResumeLedgerEntry& stored) {
  entry.end_committed_at = stored.end_committed_at;
  entry.end_committed_epoch = stored.end_committed_epoch;
  entry.end_committed_session = stored.end_committed_session;
  entry.end_committed_soft = stored.end_committed_soft;
}

}  // namespace

AgentResumeLedger::AgentResumeLedger(std::shared_ptr<const ResumeLedger> ledger, const Clock& clock,
                                     LedgerWriter writer, Logger logger)
    : ledger_(std::move(ledger)), clock_(clock), writer_(std::move(writer)), logger_(std::move(logger)) {}

AgentResumeLedger::~AgentResumeLedger() {
  std::lock_guard lock(writers_mutex_);
  // The wait holds writers_mutex_, which works because PersistWaiting never takes that mutex. The
  // empty token means the wait is not cut short.
  for (const auto& done : writers_) done->Wait(CancelToken());
}

ResumeHold AgentResumeLedger::TryHoldInput(const SendInputCommand& command) {
  bool awaited = false;
  {
    // Scoped so that participants_mutex_ is released before the call into held_.
    std::lock_guard lock(participants_mutex_);
    awaited = awaited_.contains(command.agent_id);
  }
  return held_.TryHold(command, awaited);
}

void AgentResumeLedger::AddParticipant(const std::string& agent_id) {
  std::lock_guard lock(participants_mutex_);
  participants_.insert(agent_id);
}

bool AgentResumeLedger::IsParticipant(const std::string& agent_id) const {
  std::lock_guard lock(participants_mutex_);
  return participants_.contains(agent_id);
}

void AgentResumeLedger::AwaitParticipant(const std::string& agent_id) {
  std::lock_guard lock(participants_mutex_);
  awaited_.insert(agent_id);
}

void AgentResumeLedger::StopAwaiting(const std::string& agent_id) {
  std::lock_guard lock(participants_mutex_);
  awaited_.erase(agent_id);
}

bool AgentResumeLedger::BeginResuming(const ResumeLedgerEntry& entry) {
  std::lock_guard lock(resuming_mutex_);
  // For a duplicate id try_emplace leaves the first entry as it is, so the running resume keeps
  // the entry it began with.
  return resuming_.try_emplace(entry.agent_id, entry).second;
}

std::optional<ResumeLedgerEntry> AgentResumeLedger::StopResuming(const std::string& agent_id) {
  std::lock_guard lock(resuming_mutex_);
  auto it = resuming_.find(agent_id);
  if (it == resuming_.end()) return std::nullopt;
  ResumeLedgerEntry entry = std::move(it->second);
  resuming_.erase(it);
  return entry;
}

bool AgentResumeLedger::IsResuming(const std::string& agent_id) const {
  std::lock_guard lock(resuming_mutex_);
  return resuming_.contains(agent_id);
}

std::map<std::string, ResumeLedgerEntry> AgentResumeLedger::Resuming() const {
  std::lock_guard lock(resuming_mutex_);
  return resuming_;
}

std::vector<ResumingAgentClaim> AgentResumeLedger::ResumingClaims() const {
  std::lock_guard lock(resuming_mutex_);
  std::vector<ResumingAgentClaim> claims;
  for (const auto& [id, entry] : resuming_) {
    // Entries of private launches are left out of the claims; an entry without launch data is
    // included.
    if (entry.launch && entry.launch->is_private) continue;
    claims.push_back(ResumingAgentClaim{
        .agent_id = id,
        .predecessor_instance_id = entry.predecessor_instance_id.value_or(entry.daemon_instance_id.value_or("")),
        .session_id = entry.session_id});
  }
  return claims;
}

std::optional<uint64_t> AgentResumeLedger::StartAttempt(const std::string& agent_id, CancelSource cancel) {
  std::lock_guard lock(resuming_mutex_);
  // Checked under the same lock that records the attempt, so a withdrawal either came before and
  // no attempt starts, or comes later and finds the attempt to flag.
  if (!resuming_.contains(agent_id)) return std::nullopt;
  // Serials start at 1 and are shared by all ids, so no two attempts have the same one. EndAttempt
  // uses that to tell an id's earlier attempt from its present one.
  const uint64_t serial = ++next_attempt_;
  attempts_.insert_or_assign(agent_id, Attempt{.serial = serial, .cancel = std::move(cancel)});
  return serial;
}

AgentResumeLedger::EndedAttempt AgentResumeLedger::EndAttempt(const std::string& agent_id, uint64_t serial) {
  std::lock_guard lock(resuming_mutex_);
  resuming_.erase(agent_id);
  auto it = attempts_.find(agent_id);
  // A late end must not remove its successor: if attempt 3 was replaced by attempt 4, ending 3
  // finds serial 4, answers with both flags false and leaves 4 recorded.
  if (it == attempts_.end() || it->second.serial != serial) return {};
  const EndedAttempt ended{.withdrawn = it->second.withdrawn, .discard = it->second.discard};
  attempts_.erase(it);
  return ended;
}

// Takes the entry out of the resuming set but leaves the attempt recorded, so that IsWithdrawn
// answers true until EndAttempt. An id that waits without an attempt is withdrawn just by leaving
// the set, after which StartAttempt refuses it.
std::optional<CancelSource> AgentResumeLedger::WithdrawAttempt(const std::string& agent_id, bool discard,
                                                               std::optional<ResumeLedgerEntry>* left) {
  std::lock_guard lock(resuming_mutex_);
  if (auto it = resuming_.find(agent_id); it != resuming_.end()) {
    if (left) *left = std::move(it->second);
    resuming_.erase(it);
  }
  auto it = attempts_.find(agent_id);
  if (it == attempts_.end()) return std::nullopt;
  it->second.withdrawn = true;
  // Once set, the discard flag stays: a later withdrawal that passes false does not clear it.
  it->second.discard = it->second.discard || discard;
  return it->second.cancel;
}

// An id without a recorded attempt answers false, so the question is only useful between
// StartAttempt and EndAttempt.
bool AgentResumeLedger::IsWithdrawn(const std::string& attempt_of) const {
  std::lock_guard lock(resuming_mutex_);
  auto it = attempts_.find(attempt_of);
  return it != attempts_.end() && it->second.withdrawn;
}

// Folds a failed read and a missing entry into the same empty answer. Takes no ledger_lock_, so
// callers may use it before they call DeleteLedger, which does.
std::optional<ResumeLedgerEntry> AgentResumeLedger::ReadStored(const std::string& agent_id) const {
  Result<std::optional<ResumeLedgerEntry>> read =
      ResumeLedgerStore::ReadFile(StoreFor(agent_id).EntryPath(agent_id), UnreadableEntry::kLeave);
  return read ? *read : std::nullopt;
}

asio::awaitable<std::optional<ResumeLedgerEntry>> AgentResumeLedger::TryReadLedgerAsync(std::string agent_id) {
  // The lambda may refer to agent_id because the parameter lives in the coroutine frame, which
  // outlasts the awaited pool work.
  std::optional<ResumeLedgerEntry> stored = co_await RunOnPool([this, &agent_id] { return ReadStored(agent_id); });
  if (stored) co_return stored;
  // The stored entry goes first; the resuming set is the fallback when the file is absent or
  // unreadable. The lock is taken after the await, so it is never held across a suspension.
  std::lock_guard lock(resuming_mutex_);
  auto it = resuming_.find(agent_id);
  if (it == resuming_.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<LedgerDiscard> AgentResumeLedger::DiscardResumeEntryAsync(std::string agent_id) {
  std::optional<ResumeLedgerEntry> pending;
  // Withdrawn before the slow file work, so the attempt already counts as withdrawn while the
  // entry is being deleted.
  const std::optional<CancelSource> attempt = WithdrawAttempt(agent_id, true, &pending);
  StopAwaiting(agent_id);
  std::optional<ResumeLedgerEntry> stored = co_await RunOnPool([this, &agent_id] {
    // Read before the delete, and not only for the content: DeleteLedger also forgets the
    // participant id, after which StoreFor would look in the main store.
    std::optional<ResumeLedgerEntry> read = ReadStored(agent_id);
    DeleteLedger(agent_id);
    return read;
  });
  // After the entry is gone: the attempt finds nothing to come back to.
  if (attempt) attempt->Cancel();
  // The stored entry is preferred to the copy taken when the resume began; that copy answers when
  // nothing could be read.
  co_return LedgerDiscard{.entry = stored ? std::move(stored) : std::move(pending),
                          .attempt_running = attempt.has_value(),
                          .held = held_.TakeAll(agent_id)};
}

asio::awaitable<Result<std::vector<ResumeLedgerEntry>>> AgentResumeLedger::ReadTombstonesAsync() {
  const ResumeLedgerStore& store = ledger_->Participants();
  Result<std::vector<ResumeLedgerEntry>> entries =
      co_await RunOnPool([&store] { return store.ReadAll(UnreadableEntry::kLeave); });
  // Only a failed read of the store as a whole ends up here; an entry that is no tombstone is
  // skipped below.
  if (!entries) co_return entries.error();
  std::vector<ResumeLedgerEntry> tombstones;
  for (ResumeLedgerEntry& entry : *entries) {
    if (!IsTombstone(entry)) continue;
    AddParticipant(entry.agent_id);
    tombstones.push_back(std::move(entry));
  }
  co_return tombstones;
}

// The answer depends on participants_ at the time of the call. It takes participants_mutex_
// itself, so it must not be called with that mutex held; holding ledger_lock_ is fine.
const ResumeLedgerStore& AgentResumeLedger::StoreFor(const std::string& agent_id) const {
  return IsParticipant(agent_id) ? ledger_->Participants() : ledger_->Main();
}

// Works in two steps: it updates an existing entry in place and, only when there is none, writes a
// new one. `build` gets the stored entry in the first case and none in the second. ledger_lock_
// keeps this ledger's other entry writes and deletes from coming between the steps.
void AgentResumeLedger::TryWriteLedgerLocked(
    const std::string& agent_id,
    const std::function<ResumeLedgerEntry(const std::optional<ResumeLedgerEntry>&)>& build, bool replace) {
  const ResumeLedgerStore& store = StoreFor(agent_id);
  Result<LockedUpdate> updated = store.TryUpdateUnderLock(
      agent_id,
      [&](const ResumeLedgerEntry& stored) -> std::optional<ResumeLedgerEntry> {
        ResumeLedgerEntry entry = build(stored);
        if (!replace) KeepEndCommit(entry, stored);
        return entry;
      },
      kWriteLockWait);
  if (!updated) {
    logger_.Log(kLogLedgerFailed, "writing", agent_id);
    return;
  }
  // A lock timeout arrives as a successful result, so it needs a test of its own; otherwise the
  // check for kNoEntry below would return without a log line.
  if (*updated == LockedUpdate::kLockTimeout) {
    logger_.Log(kLogLedgerFailed, "writing", agent_id);
    return;
  }
  if (*updated != LockedUpdate::kNoEntry) return;
  if (Result<void> written = store.Write(build(std::nullopt)); !written) {
    logger_.Log(kLogLedgerFailed, "writing", agent_id);
  }
}

asio::awaitable<void> AgentResumeLedger::WriteLedgerAsync(std::shared_ptr<AgentInstance> agent, std::string origin) {
  // Flow participants that may come back keep entries of their own; other
  // reviewers are not resumed.
  if (!agent || (agent->kind != LaunchKind::kDefault && !agent->resumable_participant)) co_return;
  // Must come before the write, since StoreFor picks the participants store only for ids it knows.
  if (agent->resumable_participant) AddParticipant(agent->id);
  // Built on the loop, which owns the agent's fields; the pool only merges
  // what the earlier entry keeps.
  const ResumeLedgerEntry fresh =
      ResumeEntryContent::BuildLedgerEntry(*agent, origin, std::nullopt, writer_, clock_.UtcNow());
  co_await RunOnPool([this, agent, &fresh] {
    std::lock_guard lock(ledger_lock_);
    // Tested with the lock held: a clean-up that began earlier stops the write here, and one that
    // begins later waits in DeleteLedger and then removes what was written.
    if (agent->IsCleanupStarted()) return;
    TryWriteLedgerLocked(
        agent->id,
        [&](const std::optional<ResumeLedgerEntry>& earlier) {
          return earlier ? ResumeEntryContent::WithEarlier(fresh, *earlier) : fresh;
        },
        false);
  });
}

// Only changes an entry that exists: with none stored it neither creates one nor logs. Blocks for
// up to kWriteLockWait on the entry lock, besides the wait for ledger_lock_.
void AgentResumeLedger::UpdateSession(AgentInstance& agent) {
  if (agent.kind != LaunchKind::kDefault) return;
  std::lock_guard lock(ledger_lock_);
  if (agent.IsCleanupStarted()) return;
  const std::optional<std::string> session_id = agent.session_id;
  const std::optional<std::string> vendor_session = agent.vendor_session;
  const std::optional<std::string> transcript_path = agent.transcript_path;
  const auto now = clock_.UtcNow();
  Result<LockedUpdate> updated = ledger_->Main().TryUpdateUnderLock(
      agent.id,
      [&](const ResumeLedgerEntry& stored) -> std::optional<ResumeLedgerEntry> {
        ResumeLedgerEntry entry = stored;
        entry.session_id = session_id;
        entry.vendor_session = vendor_session;
        entry.transcript_path = transcript_path;
        entry.updated_at = json::DateTimeOffset::FromSystemTime(now);
        return entry;
      },
      kWriteLockWait);
  if (!updated || *updated == LockedUpdate::kLockTimeout) logger_.Log(kLogLedgerFailed, "writing", agent.id);
}

void AgentResumeLedger::PersistWaitingSoon(const std::shared_ptr<AgentInstance>& agent) {
  if (!agent || agent->kind != LaunchKind::kDefault || !agent->activity_clock) return;
  // Only the change that raises the count from 0 to 1 starts a writer. A higher count means a
  // writer is still at work and will see this change in its own count.
  if (agent->unpersisted_wait_edges.fetch_add(1) != 0) return;
  auto done = std::make_shared<async_detail::PoolTaskDone>();
  {
    std::lock_guard lock(writers_mutex_);
    // Drops finished writers so the list does not grow with each burst. The new one is listed
    // before it starts, so the destructor cannot miss it.
    std::erase_if(writers_, [](const auto& writer) { return writer->IsSet(); });
    writers_.push_back(done);
  }
  async_detail::StartPoolTask(done, [this, agent] { PersistWaiting(agent); });
}

// Each round writes the latest state, not one write per change, then subtracts the changes it had
// seen. The count stays above zero until the last round ends, which keeps a second writer for the
// agent from starting.
void AgentResumeLedger::PersistWaiting(const std::shared_ptr<AgentInstance>& agent) {
  int32_t seen = agent->unpersisted_wait_edges.load();
  while (seen > 0) {
    {
      std::lock_guard lock(ledger_lock_);
      // Leaves the count above zero, so later changes of this ending agent start no further
      // writer.
      if (agent->IsCleanupStarted()) return;
      const bool nothing_in_flight = agent->activity_clock->NothingInFlight();
      const int64_t turn_started = agent->activity_clock->LastTurnStartedUtcTicks();
      const auto now = clock_.UtcNow();
      Result<LockedUpdate> updated = ledger_->Main().TryUpdateUnderLock(
          agent->id,
          [&](const ResumeLedgerEntry& stored) -> std::optional<ResumeLedgerEntry> {
            // An entry already marked for resume or kept interrupted is past this update and stays
            // as it is. An empty answer means nothing is written.
            if (stored.state != ResumeState::kRunning) return std::nullopt;
            // Only the clock is read here: the agent's other fields are the
            // loop's.
            const bool outlived = ResumeEntryContent::EndCommittedForSession(stored, stored.session_id) &&
                                  stored.end_committed_soft.value_or(false) &&
                                  stored.end_committed_at->utc_ticks < turn_started;
            // Skips the file write when the flag is already right, unless an outlived commit still
            // has to be cleared.
            if (stored.awaiting_input == nothing_in_flight && !outlived) return std::nullopt;
            ResumeLedgerEntry entry = stored;
            entry.awaiting_input = nothing_in_flight;
            entry.updated_at = json::DateTimeOffset::FromSystemTime(now);
            if (outlived) ResumeEntryContent::ClearEndCommit(entry);
            return entry;
          },
          kWriteLockWait);
      if (!updated || *updated == LockedUpdate::kLockTimeout) logger_.Log(kLogLedgerFailed, "writing", agent->id);
    }
    // What arrived during the write is written by the next round.
    seen = agent->unpersisted_wait_edges.fetch_sub(seen) - seen;
  }
}

asio::awaitable<bool> AgentResumeLedger::TryMarkResumingAsync(std::shared_ptr<AgentInstance> agent) {
  if (!agent || (agent->kind != LaunchKind::kDefault && !agent->resumable_participant)) co_return false;
  // A participant's clock goes on from here when it is back.
  const AgentActivityClock::SnapshotView activity =
      agent->activity_clock ? agent->activity_clock->Snapshot() : AgentActivityClock::SnapshotView{};
  // Gathered before the pool is entered, because these fields belong to the loop. Without an
  // activity clock the agent counts as not idle and its last turn start is 0.
  const ResumeEntryContent::MarkFacts facts{
      .session_id = agent->session_id,
      .vendor_session = agent->vendor_session,
      .resolved_title = agent->resolved_title,
      .nothing_in_flight = agent->activity_clock && agent->activity_clock->NothingInFlight(),
      .last_turn_started_utc_ticks = agent->activity_clock ? agent->activity_clock->LastTurnStartedUtcTicks() : 0,
      .activity_seq = static_cast<uint64_t>(activity.activity_seq),
      .age_ms = static_cast<uint64_t>(std::max<int64_t>(activity.age_ms, 0)),
      .now = clock_.UtcNow()};
  // Tells three outcomes apart: `failed` for a store error, an empty `result` when clean-up had
  // begun, and otherwise the store's own answer.
  struct Marked {
    std::optional<LockedUpdate> result;
    std::optional<ResumeState> state;
    bool failed = false;
  };
  Marked marked = co_await RunOnPool([this, agent, &facts] {
    Marked out;
    std::lock_guard lock(ledger_lock_);
    if (agent->IsCleanupStarted()) return out;
    Result<LockedUpdate> updated = StoreFor(agent->id).TryUpdateUnderLock(
        agent->id,
        [&](const ResumeLedgerEntry& stored) {
          std::optional<ResumeLedgerEntry> entry = ResumeEntryContent::MarkedForResume(stored, facts, writer_);
          // The state is noted here because the update's result only says whether something was
          // written, not whether the entry became resumable or interrupted.
          if (entry) out.state = entry->state;
          return entry;
        },
        kWriteLockWait);
    if (!updated) {
      out.failed = true;
    } else {
      out.result = *updated;
    }
    return out;
  });
  if (marked.failed) {
    logger_.Log(kLogLedgerFailed, "writing", agent->id);
    co_return false;
  }
  // Clean-up had begun, so the agent is ending anyway and nothing is logged.
  if (!marked.result) co_return false;
  if (*marked.result != LockedUpdate::kWritten) {
    // Indexed by the enum's numeric value, so the names must follow the order of LockedUpdate and
    // grow with it.
    static constexpr std::string_view kNames[] = {"NoEntry", "Unchanged", "Written", "LockTimeout"};
    logger_.Log(kLogNotMarkedResuming, agent->id, kNames[static_cast<int>(*marked.result)]);
    co_return false;
  }
  // An interrupted entry was written as well, so the answer is still true; just the flag on the
  // agent differs. The flags are set after the await, not in the pool lambda, as the agent's
  // fields are the loop's.
  if (marked.state == ResumeState::kInterrupted) {
    agent->kept_interrupted = true;
    logger_.Log(kLogKeptInterrupted, agent->id);
  } else {
    agent->resume_pending = true;
  }
  co_return true;
}

asio::awaitable<void> AgentResumeLedger::TryWriteRingAsync(std::string agent_id, std::string bytes) {
  // A participant's ring goes to the participants store, so the id must have been added by now;
  // TryMarkResumingAsync does not add it.
  const std::string path = StoreFor(agent_id).RingPath(agent_id);
  Result<void> written = co_await RunOnPool([&path, &bytes] {
    return WriteFileAtomic(path, bytes,
                           AtomicWriteOptions{.mode = kOwnerOnlyFileMode, .temporary_name = DashedTemporaryName});
  });
  if (!written) logger_.Log(kLogRingFailed, agent_id);
}

asio::awaitable<void> AgentResumeLedger::WriteResumedLedgerAsync(std::shared_ptr<AgentInstance> agent,
                                                                 ResumeLedgerEntry entry) {
  if (!agent) co_return;
  // `entry` is moved from in the next statement, so its participant flag has to be read first.
  if (entry.participant) AddParticipant(agent->id);
  const ResumeLedgerEntry resumed =
      ResumeEntryContent::ResumedEntry(*agent, std::move(entry), writer_, clock_.UtcNow());
  co_await RunOnPool([this, agent, &resumed] {
    std::lock_guard lock(ledger_lock_);
    if (agent->IsCleanupStarted()) return;
    TryWriteLedgerLocked(
        agent->id, [&](const std::optional<ResumeLedgerEntry>&) { return resumed; }, true);
  });
}

// Passes false for `replace`, so a session end recorded in the file since `entry` was read
// survives. With no stored entry, `entry` is written just as given.
void AgentResumeLedger::ReplaceLedger(const ResumeLedgerEntry& entry) {
  std::lock_guard lock(ledger_lock_);
  TryWriteLedgerLocked(
      entry.agent_id, [&](const std::optional<ResumeLedgerEntry>&) { return entry; }, false);
}

asio::awaitable<void> AgentResumeLedger::WithdrawForEndedAgentsAsync(std::vector<std::string> live) {
  const auto is_live = [&live](const std::string& id) { return std::find(live.begin(), live.end(), id) != live.end(); };
  // Nothing stays to be resumed and no attempt goes on: what one still
  // starts is not published.
  std::set<std::string> withdrawn;
  std::vector<CancelSource> cancels;
  {
    std::lock_guard lock(resuming_mutex_);
    // Collected before the set is cleared. Ids of live agents are withdrawn too; being live only
    // spares their files below.
    for (const auto& [id, entry] : resuming_) withdrawn.insert(id);
    resuming_.clear();
    for (auto& [id, attempt] : attempts_) {
      // The attempts stay in the map so that each one's EndAttempt can still report the
      // withdrawal; their discard flags are left alone.
      attempt.withdrawn = true;
      withdrawn.insert(id);
      cancels.push_back(attempt.cancel);
    }
  }
  co_await RunOnPool([this, &is_live, &withdrawn] {
    std::lock_guard lock(ledger_lock_);
    // Withdrawn ids are deleted whatever their state, even an interrupted entry or a tombstone,
    // which the sweeps below would keep.
    for (const std::string& id : withdrawn) {
      if (is_live(id)) continue;
      if (Result<bool> deleted = StoreFor(id).Delete(id); !deleted) logger_.Log(kLogLedgerFailed, "deleting", id);
    }
    // The main store keeps only interrupted entries, the participants'
    // only tombstones (an earlier process may still run).
    const auto sweep = [&](const ResumeLedgerStore& store, auto keeps) {
      Result<std::vector<ResumeLedgerEntry>> entries = store.ReadAll(UnreadableEntry::kLeave);
      if (!entries) {
        logger_.Log(kLogLedgerFailed, "reading", "*");
        // Leaves only this sweep, so a main store that cannot be read does not stop the sweep of
        // the participants' store.
        return;
      }
      for (const ResumeLedgerEntry& entry : *entries) {
        if (keeps(entry) || is_live(entry.agent_id)) continue;
        if (Result<bool> deleted = store.Delete(entry.agent_id); !deleted) {
          logger_.Log(kLogLedgerFailed, "deleting", entry.agent_id);
        }
      }
    };
    sweep(ledger_->Main(), [](const ResumeLedgerEntry& entry) { return entry.state == ResumeState::kInterrupted; });
    sweep(ledger_->Participants(), [](const ResumeLedgerEntry& entry) { return IsTombstone(entry); });
  });
  // Cancelled last, with no lock held and after the deletes were tried, so an attempt woken by
  // this is already flagged as withdrawn.
  for (const CancelSource& cancel : cancels) cancel.Cancel();
}

void AgentResumeLedger::DeleteLedger(const std::string& agent_id) {
  std::lock_guard lock(ledger_lock_);
  if (Result<bool> deleted = StoreFor(agent_id).Delete(agent_id); !deleted) {
    logger_.Log(kLogLedgerFailed, "deleting", agent_id);
    // The id stays a participant when the delete fails, so that another try still looks in the
    // participants store.
    return;
  }
  // Taken only now because StoreFor above locks the same non-recursive mutex. The order is
  // ledger_lock_ first, then participants_mutex_.
  std::lock_guard participants(participants_mutex_);
  participants_.erase(agent_id);
}

}  // namespace drav
