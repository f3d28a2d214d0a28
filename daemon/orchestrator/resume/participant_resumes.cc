#include "daemon/orchestrator/resume/participant_resumes.h"

#include <utility>

#include "daemon/orchestrator/resume/agent_resume_ledger.h"
#include "daemon/orchestrator/resume/resume_decisions.h"

namespace drav {

ParticipantResumes::ParticipantResumes(std::shared_ptr<const ResumeLedger> ledger, const Clock& clock,
                                       ParticipantResumeSettings settings, Logger logger)
    : ledger_(std::move(ledger)), clock_(clock), settings_(std::move(settings)), logger_(std::move(logger)) {}

std::optional<ResumeLedgerEntry> ParticipantResumes::Read(const ResumeLedgerStore& store,
                                                          std::string_view agent_id) const {
  // Left where it is: the start-up sort sets an unreadable entry aside.
  Result<std::optional<ResumeLedgerEntry>> read = ResumeLedgerStore::ReadFile(store.EntryPath(agent_id),
                                                                              UnreadableEntry::kLeave);
  if (!read) {
    logger_.Log(AgentResumeLedger::kLogLedgerFailed, "reading", agent_id);
    return std::nullopt;
  }
  return *read;
}

bool ParticipantResumes::Resuming(std::string_view agent_id) const {
  const std::optional<ResumeLedgerEntry> entry = Read(ledger_->Participants(), agent_id);
  if (!entry || !entry->participant || IsTombstone(*entry) || !OwnEntry(*entry, settings_.daemon_id)) return false;
  const std::optional<std::string_view> prior =
      settings_.prior_instance_id ? std::optional<std::string_view>(*settings_.prior_instance_id) : std::nullopt;
  const bool worktree = entry->launch && DirectoryExists(entry->launch->worktree_path);
  return !ParticipantIneligibility(*entry, prior, clock_.UtcNow(), settings_.auto_resume, worktree);
}

bool ParticipantResumes::StoppedForResume(std::string_view agent_id) const {
  for (const ResumeLedgerStore* store : {&ledger_->Participants(), &ledger_->Main()}) {
    const std::optional<ResumeLedgerEntry> entry = Read(*store, agent_id);
    if (entry) return entry->state == ResumeState::kResuming;
  }
  return false;
}

}  // namespace drav
