// Continuing an interrupted agent whose own session cannot be resumed: a new
// agent in the same workspace, told what it continues and why, with what
// the server records of the earlier session. Once it stays up it takes over
// the old agent's ledger entry, the old agent is reported superseded, and
// the new session takes the earlier one over on the server once it is known.

#include <filesystem>

#include "core/async/clock.h"
#include "core/async/thread_pool.h"
#include "core/canonical/work_context_client.h"
#include "core/fs/secure_random.h"
#include "core/recording/session_ids.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/handoff/handoff_takeovers.h"
#include "daemon/orchestrator/launch/launch_admission.h"
#include "daemon/orchestrator/launch_tracking.h"
#include "daemon/orchestrator/resume/boot_resume.h"
#include "daemon/orchestrator/resume/continuation_takeovers.h"
#include "daemon/orchestrator/resume_commands.h"
#include "daemon/orchestrator/resume_prompts.h"
#include "daemon/orchestrator/stop/agent_run_end.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<ResumeOutcome> BootResume::ContinueEntryAsync(const ResumeLedgerEntry& entry,
                                                              const std::string& reason, CancelToken token) {
  if (token.IsCancelled()) co_return ResumeOutcome::kStopped;
  const std::optional<std::string> summary = co_await ReadPreviousSummaryAsync(entry.session_id, token);
  const std::optional<std::string> task = entry.launch ? entry.launch->prompt : std::nullopt;
  std::string prompt = ContinuePrompt::Build(task, entry.session_id, reason, summary,
                                             LastAlive(entry, settings_.last_heartbeat));
  const ResumeLedgerEntry successor = SuccessorEntry(entry, RandomHex(32));
  std::shared_ptr<AgentInstance> agent = co_await LaunchContinuationAsync(entry, successor, std::move(prompt), token);
  const bool passed = agent && co_await SurvivesReadinessAsync(agent, token);
  if (passed && co_await TryHandOverContinuationAsync(entry, successor, agent)) {
    co_await ReportSupersededAsync(entry, reason);
    if (entry.session_id) parts_.continuations.Start(agent, *entry.session_id);
    co_return ResumeOutcome::kContinued;
  }
  if (!IsResuming(entry.agent_id)) {
    // The old entry was discarded: the new agent ends like any other.
    if (agent) {
      agent->resume_pending = false;
      co_await parts_.orchestrator.run_end.StopAgentCoreAsync(agent);
    }
    co_return ResumeOutcome::kStopped;
  }
  if (token.IsCancelled()) co_return ResumeOutcome::kStopped;
  if (agent && agent->stop_requested) {
    agent->resume_pending = false;
    co_await RunOnPool([this, &entry] { parts_.entries.DeleteLedger(entry.agent_id); });
    co_await ReportSupersededAsync(entry, reason);
    co_return ResumeOutcome::kStopped;
  }
  if (agent && parts_.orchestrator.shutdown.IsCancelled()) co_return ResumeOutcome::kStopped;
  // The old entry stays the record of the work; an agent that came and went
  // leaves no entry of its own.
  if (agent && agent->runtime->HasExited()) {
    co_await RunOnPool([this, &successor] { parts_.entries.DeleteLedger(successor.agent_id); });
  }
  co_return ResumeOutcome::kInterrupted;
}

ResumeLedgerEntry BootResume::SuccessorEntry(const ResumeLedgerEntry& entry, std::string agent_id) const {
  ResumeLedgerEntry successor = entry;
  successor.agent_id = std::move(agent_id);
  successor.session_id.reset();
  successor.vendor_session.reset();
  successor.transcript_path.reset();
  successor.attempts = 0;
  successor.last_error.reset();
  successor.created_at = json::DateTimeOffset::FromSystemTime(clock_.UtcNow());
  successor.launch_epoch = parts_.orchestrator.epoch;
  std::vector<std::string> inherited = entry.inherited_agent_ids.value_or(std::vector<std::string>{});
  inherited.push_back(entry.agent_id);
  successor.inherited_agent_ids = std::move(inherited);
  // A continuation never repeats a hand-off takeover.
  if (successor.launch) successor.launch->handoff_source.reset();
  return successor;
}

asio::awaitable<std::optional<std::string>> BootResume::ReadPreviousSummaryAsync(std::optional<std::string> session_id,
                                                                                 CancelToken token) {
  const std::optional<std::string> id = WorkContextIds::Validate(SessionIds::Canonical(session_id));
  if (!id) co_return std::nullopt;
  TimeLimit limit = co_await TimeLimit::Start(clock_, kSummaryTimeout, token);
  const WorkContextClient client(parts_.server.Client(), parts_.server.BaseUrl());
  Result<WorkContextOutcome<SessionSummaryDto>> read = co_await client.GetSessionSummaryAsync(*id, limit.Token());
  if (read && read->Succeeded()) co_return ContinuePrompt::Summarize(*read->body);
  // A status the server gave (a 404 among them) is no failure to log.
  const bool failed = !read || read->status_code == 0;
  if (failed && !token.IsCancelled()) logger_.Log(kLogContinueSummaryUnavailable, *id);
  co_return std::nullopt;
}

asio::awaitable<std::shared_ptr<AgentInstance>> BootResume::LaunchContinuationAsync(const ResumeLedgerEntry& entry,
                                                                                    const ResumeLedgerEntry& successor,
                                                                                    std::string prompt,
                                                                                    CancelToken token) {
  const OrchestratorResumeParts& orchestrator = parts_.orchestrator;
  std::optional<AdmissionFence::Admission> admission = parts_.fence.TryAdmit();
  if (!admission) co_return nullptr;
  // Nothing starts in a checkout of the person's that may no longer be
  // lent.
  if (DirectoryRefusal(entry)) co_return nullptr;
  LaunchHold hold(orchestrator.admission.AdmittedLaunchCount());
  const LaunchConsentDecision consent = RecordConsent(successor.agent_id, entry, "continue");
  LaunchAgentCommand command = BuildInteractiveResumeCommand(entry, LastAlive(entry, settings_.last_heartbeat));
  command.agent_id = successor.agent_id;
  command.prompt = std::move(prompt);
  // A new vendor session.
  command.resume_session_id.reset();
  std::shared_ptr<AgentInstance> agent;
  AgentCallback on_agent = [&agent](const std::shared_ptr<AgentInstance>& published) {
    agent = published;
    // Until it takes the work over, its end keeps what the old entry still
    // names (a daemon-owned worktree above all).
    published->resume_pending = true;
  };
  ResumeLaunch resume = ResumeLaunchOf(entry, successor, token);
  Result<CommandOutcome> outcome =
      co_await parts_.pipeline.LaunchResumedAsync(std::move(command), resume, consent, hold, token, on_agent);
  hold.Dispose();
  if (!outcome || outcome->kind != CommandOutcomeKind::kLaunchExecuted) co_return nullptr;
  co_return agent;
}

asio::awaitable<bool> BootResume::TryHandOverContinuationAsync(const ResumeLedgerEntry& entry,
                                                               const ResumeLedgerEntry& successor,
                                                               const std::shared_ptr<AgentInstance>& agent) {
  if (!IsResuming(entry.agent_id) || agent->IsCleanupStarted() || agent->stop_requested ||
      parts_.orchestrator.shutdown.IsCancelled()) {
    co_return false;
  }
  agent->resume_pending = false;
  co_await parts_.entries.WriteResumedLedgerAsync(agent, successor);
  co_await RunOnPool([this, &entry] { parts_.entries.DeleteLedger(entry.agent_id); });
  co_return true;
}

asio::awaitable<void> BootResume::ReportSupersededAsync(const ResumeLedgerEntry& entry, const std::string& reason) {
  if ((entry.launch && entry.launch->is_private) || reason == "registration_refused") co_return;
  co_await reports_.SendShutdownReportAsync(entry, "Completed", "superseded", std::nullopt);
}

}  // namespace drav
