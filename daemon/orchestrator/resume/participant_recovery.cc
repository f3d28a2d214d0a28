#include "daemon/orchestrator/resume/participant_recovery.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "core/async/thread_pool.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/resume/agent_resume_ledger.h"
#include "daemon/orchestrator/resume/participant_tombstone_sweep.h"
#include "daemon/orchestrator/resume/resume_decisions.h"
#include "daemon/orchestrator/resume/resume_log.h"
#include "daemon/orchestrator/resume/resume_reports.h"
#include "daemon/orchestrator/steering/agent_steering.h"
#include "daemon/orchestrator/stop/agent_run_end.h"

namespace drav {

namespace asio = boost::asio;

using resume_log::kLogLedgerUnreadable;
using resume_log::kLogResumeLaneFailed;

bool WrittenByThisRun(const ResumeLedgerEntry& entry, const AgentResumeLedger& entries) {
  const std::string& mine = entries.Writer().instance_id;
  return !mine.empty() && entry.daemon_instance_id == mine;
}

ParticipantRecovery::ParticipantRecovery(AgentTable& table, AgentSteering& steering, AgentRunEnd& run_end,
                                         DaemonStatusNotifier& notifier, AgentResumeLedger& entries,
                                         const ResumeLedger& ledger, const OrphanReaper& reaper, ResumeReports& reports,
                                         const Clock& clock, ParticipantRecoverySettings settings, Logger logger)
    : table_(table),
      steering_(steering),
      run_end_(run_end),
      notifier_(notifier),
      entries_(entries),
      ledger_(ledger),
      reaper_(reaper),
      reports_(reports),
      clock_(clock),
      settings_(std::move(settings)),
      logger_(std::move(logger)) {}

bool ParticipantRecovery::Sort(Clock::SteadyTime loaded, std::vector<ResumeLedgerEntry>& to_resume) {
  loaded_ = loaded;
  Result<std::vector<ResumeLedgerEntry>> entries = ledger_.Participants().ReadAll();
  if (!entries) {
    logger_.Log(kLogLedgerUnreadable);
    return false;
  }
  const auto now = clock_.UtcNow();
  const std::optional<std::string_view> prior =
      settings_.prior_instance_id ? std::optional<std::string_view>(*settings_.prior_instance_id) : std::nullopt;
  std::vector<ResumeLedgerEntry> eligible;
  for (ResumeLedgerEntry& entry : *entries) {
    entries_.AddParticipant(entry.agent_id);
    // A tombstone waits for the sweep; a participant this run launched is
    // live (the control socket takes work before the ledger is sorted).
    if (IsTombstone(entry) || WrittenByThisRun(entry, entries_)) continue;
    if (!OwnEntry(entry, entries_.Writer().daemon_id)) {
      logger_.Log(resume_log::kLogForeignEntry, entry.agent_id, entry.daemon_id.value_or(""));
      continue;
    }
    const bool worktree = entry.launch && DirectoryExists(entry.launch->worktree_path);
    if (std::optional<std::string> reason =
            ParticipantIneligibility(entry, prior, now, settings_.auto_resume, worktree)) {
      not_resumed_.emplace_back(std::move(entry), std::move(*reason));
      continue;
    }
    if (!entries_.BeginResuming(entry)) continue;
    entries_.AwaitParticipant(entry.agent_id);
    eligible.push_back(std::move(entry));
  }
  // Participants first: their window is short.
  to_resume.insert(to_resume.begin(), std::make_move_iterator(eligible.begin()),
                    std::make_move_iterator(eligible.end()));
  return true;
}


bool ParticipantRecovery::IsUnresolved(const std::string& agent_id) const {
  return ParticipantTombstoneSweep::IsUnresolved(table_, &reaper_, agent_id);
}

asio::awaitable<void> ParticipantRecovery::FailAsync(const ResumeLedgerEntry& entry, const std::string& reason,
                                                       std::optional<int32_t> exit_code) {
  logger_.Log(kLogParticipantNotResumed, entry.agent_id, LastErrorOf(reason, exit_code));
  co_await DropHeldInputAsync(entry.agent_id);
  if (!entry.launch || !entry.launch->is_private) co_await reports_.ReportFailedAsync(entry, reason, exit_code);
  if (!IsUnresolved(entry.agent_id)) {
    co_await RunOnPool([this, &entry] { entries_.DeleteLedger(entry.agent_id); });
    co_await RemoveDiscardedResourcesAsync(entry);
    co_return;
  }
  // An earlier process of it may still run: the entry stays to say so.
  ResumeLedgerEntry tombstone = entry;
  tombstone.state = ResumeState::kInterrupted;
  tombstone.last_error = std::string(kTombstonePrefix) + reason;
  tombstone.updated_at = json::DateTimeOffset::FromSystemTime(clock_.UtcNow());
  co_await RunOnPool([this, &tombstone] { entries_.ReplaceLedger(tombstone); });
}

asio::awaitable<void> ParticipantRecovery::ReleaseHeldInputAsync(const std::string& agent_id) {
  while (std::optional<SendInputCommand> command = entries_.Held().TakeOldest(agent_id)) {
    const std::optional<json::Guid> dispatch_id = command->dispatch_id;
    bool failed = false;
    try {
      co_await steering_.DeliverSendInputAsync(std::move(*command));
    } catch (const std::exception&) {
      failed = true;
    }
    if (!failed) continue;
    // The server sends the round again; its resend must be taken as new.
    if (dispatch_id) steering_.InputLedger().Forget(*dispatch_id);
    logger_.Log(kLogHeldInputDeliveryFailed, agent_id);
  }
}

asio::awaitable<void> ParticipantRecovery::DropHeldInputAsync(const std::string& agent_id) {
  for (SendInputCommand& command : entries_.Held().TakeAll(agent_id)) {
    co_await steering_.ReportInputDroppedAsync(std::move(command), "unknown_agent");
  }
}

asio::awaitable<void> ParticipantRecovery::EnforceDeadlineAsync(CancelToken token) {
  const Clock::SteadyTime deadline = loaded_.value_or(clock_.SteadyNow()) + kRecoveryDeadline;
  if (clock_.SteadyNow() < deadline && !co_await clock_.WaitUntil(deadline, token)) co_return;
  std::vector<ResumeLedgerEntry> late;
  for (const auto& [id, entry] : entries_.Resuming()) {
    if (entry.participant) late.push_back(entry);
  }
  for (const ResumeLedgerEntry& entry : late) {
    // No longer awaited: the attempt that may still be running finds its
    // entry gone.
    const std::shared_ptr<AgentInstance> live = table_.Find(entry.agent_id);
    // What a running attempt still starts is not published; without an
    // agent back, the attempt's end removes what the entry left.
    const std::optional<CancelSource> attempt = entries_.WithdrawAttempt(entry.agent_id, !live);
    if (attempt) attempt->Cancel();
    entries_.StopAwaiting(entry.agent_id);
    co_await RunOnPool([this, &entry] { entries_.DeleteLedger(entry.agent_id); });
    co_await DropHeldInputAsync(entry.agent_id);
    if (live) co_await run_end_.StopAgentCoreAsync(live);
    if (!entry.launch || !entry.launch->is_private) {
      co_await reports_.ReportFailedAsync(entry, "recovery_deadline", std::nullopt);
    }
    if (!live && !attempt) co_await RemoveDiscardedResourcesAsync(entry);
  }
  notifier_.Pulse();
}

asio::awaitable<void> ParticipantRecovery::ObserveDeadlineAsync(CancelToken token) {
  try {
    co_await EnforceDeadlineAsync(token);
  } catch (...) {
    if (!token.IsCancelled()) logger_.Log(kLogResumeLaneFailed);
  }
}

std::vector<std::string> ParticipantRecovery::PendingIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : entries_.Resuming()) {
    if (entry.participant) ids.push_back(id);
  }
  return ids;
}

std::optional<ResumeLedgerEntry> ParticipantRecovery::Entry(const std::string& agent_id) const {
  Result<std::optional<ResumeLedgerEntry>> read =
      ResumeLedgerStore::ReadFile(ledger_.Participants().EntryPath(agent_id), UnreadableEntry::kLeave);
  if (!read || !*read || !(*read)->participant) return std::nullopt;
  return *read;
}

asio::awaitable<void> ParticipantRecovery::RemoveDiscardedResourcesAsync(const ResumeLedgerEntry& entry) {
  co_await run_end_.RemoveDiscardedResourcesAsync(entry);
}

}  // namespace drav
