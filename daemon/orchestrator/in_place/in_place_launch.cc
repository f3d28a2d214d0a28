/*
 * Resumes an existing session in its own directory and decides whether the resumed agent may stay.
 * LaunchAsync checks again what admission had settled, turns the command into a resume launch with
 * a ledger entry, and hands both to the launch pipeline. It then watches the agent through a
 * readiness period while the source lease must hold. A resume that fails is undone by ending the
 * process and deleting its entry; if the process cannot be confirmed gone, the agent stays hosted,
 * or the lease is kept until a survivor exits.
 */
#include "daemon/orchestrator/in_place/in_place_launch.h"

#include <utility>

#include "core/async/thread_pool.h"
#include "core/base/round_trip_time.h"
#include "core/base/unicode_space.h"
#include "core/recording/session_ids.h"
#include "core/resume/resume_end_fence.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/handoff/handoff_takeovers.h"
#include "daemon/orchestrator/launch_checks.h"
#include "daemon/orchestrator/resume/boot_resume.h"
#include "daemon/orchestrator/stop/agent_run_end.h"
#include "daemon/worktrees/borrow_authorizer.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kResumeFailed = "resume_failed: ";

// Why a resumed agent that did not stay up failed, as its launch failure
// tells the server.
std::string FailureReasonOf(const AgentInstance& agent, const SourceLeaseKeeper& keeper) {
  // The lost lease is the reason only while the process still runs; once it has exited, the exit
  // or the refused transcript explains the failure.
  const bool runs = !agent.runtime->HasExited();
  if (keeper.Lost() && runs) return "source_lease_lost";
  if (agent.reopened_transcript.load() == ReopenedTranscript::kRefused) return "acp_binding_unavailable";
  return "runtime_exited";
}

}  // namespace

InPlaceLaunch::InPlaceLaunch(InPlaceLaunchParts parts, const Clock& clock, SourceLeaseSettings lease,
                             std::chrono::nanoseconds readiness, Logger logger)
    : parts_(parts), clock_(clock), lease_(lease), readiness_(readiness), logger_(std::move(logger)) {}

std::optional<std::string> InPlaceLaunch::LaunchRefusal(const LaunchAgentCommand& command) {
  if (!command.resume_in_place) return std::string(resume_refusal::kInvalid);
  return parts_.probe.LaunchRefusal(*command.resume_in_place, command);
}

std::optional<std::string> InPlaceLaunch::AuthorizeDirectory(const LaunchAgentCommand& command) {
  if (!command.resume_in_place) return std::nullopt;
  const BorrowAuthResult borrowed = parts_.borrow.AuthorizeBorrow(command.resume_in_place->directory);
  // Gives the canonical path, not the requested one, because RecheckAsync compares canonical
  // paths.
  if (!borrowed.allowed || !borrowed.canonical_cwd) return std::nullopt;
  return borrowed.canonical_cwd;
}

// The caller owns the keeper, whose renewals start at construction; the result is null when the
// command resumes nothing in place.
std::unique_ptr<SourceLeaseKeeper> InPlaceLaunch::KeepSourceLease(const LaunchAgentCommand& command,
                                                                  const InPlaceHost& host) {
  if (!command.resume_in_place) return nullptr;
  const ResumeInPlaceLaunch& resume = *command.resume_in_place;
  return std::make_unique<SourceLeaseKeeper>(host.executor, parts_.leases, parts_.termination.Ownership(), clock_,
                                             lease_, host.shutdown, resume.reservation_token, resume.source_session_id,
                                             logger_);
}

// Reports the failure to the hub and then rejects the command. The rejection is returned even if
// the report fails.
asio::awaitable<CommandOutcome> InPlaceLaunch::RefuseAsync(const std::string& agent_id, std::string reason) {
  (void)co_await parts_.hub.LaunchFailedAsync(LaunchFailed{.agent_id = agent_id, .reason = std::move(reason)});
  co_return CommandOutcome{.kind = CommandOutcomeKind::kLaunchRejected,
                           .agent_id = agent_id,
                           .reject_reason = CommandRejectedReason::kSemantic};
}

ResumeLedgerEntry InPlaceLaunch::InPlaceEntry(const LaunchAgentCommand& command, const ResumeInPlaceLaunch& resume,
                                              const std::string& directory,
                                              const std::optional<std::string>& vendor_session,
                                              const LaunchConsentDecision& consent,
                                              std::chrono::system_clock::time_point now) {
  // One instant serves as created, updated and resuming time, so the new entry's times agree.
  const json::DateTimeOffset at = json::DateTimeOffset::FromSystemTime(now);
  const std::optional<AgentStartTitle> title = StartTitleOf(command);
  ResumeLaunchDescriptor launch;
  launch.prompt = command.prompt;
  launch.model = command.model;
  launch.effort = command.effort;
  launch.repo_path = directory;
  // The session goes on where it was, so repository and worktree are the same path, and no branch
  // belongs to the launch.
  launch.worktree_path = directory;
  launch.work = WorkLocation::kInPlace;
  if (command.codex_posture) {
    launch.sandbox_policy = command.codex_posture->sandbox;
    launch.approval_policy = command.codex_posture->approval;
    launch.approvals_reviewer = command.codex_posture->approvals_reviewer;
  }
  launch.permission_preset = command.acp_permission_preset;
  if (title) launch.title = title->text;
  // Without a title the flag is true, so the entry does not claim that a person chose one.
  launch.title_derived = title ? title->derived : true;
  launch.is_private = false;
  launch.origin = "server";
  launch.requester_user_id = command.requester_user_id;
  launch.requester_display = command.requester_display;
  launch.permission_mode = command.permission_mode;
  launch.consent_source = consent.source;
  launch.consent_at = FormatRoundTripUtc(now);
  launch.worktree_owns_branch = false;
  launch.account_directory = resume.config_dir;
  launch.account_id = resume.account_id;

  ResumeLedgerEntry entry;
  entry.schema_version = ResumeLedgerEntry::kSchemaVersion;
  entry.agent_id = command.agent_id.value_or("");
  entry.created_at = at;
  entry.updated_at = at;
  entry.vendor = command.vendor;
  entry.transport = command.expected_runtime_transport.value_or("pending");
  // Holds the canonical form of the source session's id, whereas vendor_session holds the form the
  // vendor's own resume takes.
  entry.session_id = SessionIds::Canonical(resume.source_session_id);
  entry.vendor_session = vendor_session;
  entry.launch = std::move(launch);
  entry.state = ResumeState::kResuming;
  entry.resuming_at = at;
  return entry;
}

asio::awaitable<std::optional<CommandOutcome>> InPlaceLaunch::RecheckAsync(const ResumeInPlaceLaunch& in_place,
                                                                           const std::string& agent_id,
                                                                           const std::string& vendor,
                                                                           const std::string& directory,
                                                                           SourceLeaseKeeper& keeper) {
  // What may have changed since admission: the directory (swapped for a
  // link, or no longer lendable), the session's store, the lease.
  const BorrowAuthResult borrowed = parts_.borrow.AuthorizeBorrow(in_place.directory);
  // If the launch was given "/work/a" and the requested directory now resolves to "/work/b", the
  // resume is refused even though "/work/b" may itself be allowed.
  if (!borrowed.allowed || !borrowed.canonical_cwd || *borrowed.canonical_cwd != directory) {
    co_return co_await RefuseAsync(agent_id, std::string(resume_refusal::kDirectoryNotAllowed));
  }
  if (std::optional<std::string> refusal =
          parts_.probe.StoreRefusal(vendor, in_place.account_id, in_place.config_dir)) {
    co_return co_await RefuseAsync(agent_id, std::move(*refusal));
  }
  // The lease is confirmed last, so no other check delays the launch after the server's answer.
  if (!co_await keeper.ConfirmAsync()) {
    co_return co_await RefuseAsync(agent_id, std::string(kResumeFailed) + "source_lease_lost");
  }
  co_return std::nullopt;
}

// Rewrites `command` into a resume by vendor session id. The ledger entry is built first, because
// it must record the command as it was sent.
ResumeLaunch InPlaceLaunch::ResumeOf(LaunchAgentCommand& command, const ResumeInPlaceLaunch& in_place,
                                     const std::string& directory, const LaunchConsentDecision& consent,
                                     const CancelToken& cancel) {
  const std::string agent_id = command.agent_id.value_or("");
  const std::string vendor = command.vendor.value_or("");
  const std::optional<std::string> vendor_session = NativeResumeId::For(vendor, in_place.source_session_id);
  const std::shared_ptr<IHostedAgentRuntimeFactory> factory = parts_.probe.FactoryFor(vendor);
  ResumeLaunch resume{.entry = InPlaceEntry(command, in_place, directory, vendor_session, consent, clock_.UtcNow()),
                      .worktree = std::make_shared<const WorktreeInfo>(WorktreeInfo::Borrowed(directory)),
                      .attempt_of = agent_id,
                      .token = cancel,
                      .keeps_nothing = true};
  // An agent starts waiting only if there is no prompt text and its factory can resume idle on
  // this transport; with no factory this is false.
  resume.starts_waiting = IsBlankText(command.prompt.value_or("")) && factory &&
                          factory->ResumesIdleWithoutPrompt(resume.entry.transport.value_or(""));
  command.repo_path = directory;
  command.resume_session_id = vendor_session;
  command.resume_in_place.reset();
  // The ledger entry, already built, still shows that no prompt was given.
  if (!command.prompt) command.prompt = std::string();
  return resume;
}

asio::awaitable<Result<CommandOutcome>> InPlaceLaunch::LaunchAsync(InPlaceHost host, LaunchAgentCommand command,
                                                                   std::string directory, SourceLeaseKeeper& keeper,
                                                                   LaunchConsentDecision consent, LaunchHold& hold,
                                                                   CancelToken cancel, AgentCallback on_agent) {
  if (!command.resume_in_place) {
    co_return Error::Make(ErrorReason::kInvalidOperation, "the launch resumes no session in place");
  }
  // A copy, because ResumeOf clears the optional in the command and the command is later moved
  // away.
  const ResumeInPlaceLaunch in_place = *command.resume_in_place;
  const std::string agent_id = command.agent_id.value_or("");
  const std::string vendor = command.vendor.value_or("");
  if (std::optional<CommandOutcome> refused = co_await RecheckAsync(in_place, agent_id, vendor, directory, keeper)) {
    co_return std::move(*refused);
  }

  ResumeLaunch resume = ResumeOf(command, in_place, directory, consent, cancel);
  AgentCallback published = [on_agent = std::move(on_agent)](const std::shared_ptr<AgentInstance>& agent) {
    // Marked before the caller's callback sees the agent, so the callback never meets it without
    // the mark.
    agent->in_place_undecided = true;
    if (on_agent) on_agent(agent);
  };
  Result<CommandOutcome> outcome = co_await parts_.pipeline.LaunchResumedAsync(
      std::move(command), resume, std::move(consent), hold, cancel, published);
  // Decided once this call is over, whichever way it went.
  struct Decided {
    const ResumeLaunch& resume;
    // Clears the mark on every return below. `resume` is declared earlier and so is still alive
    // when this runs.
    ~Decided() {
      if (resume.agent) resume.agent->in_place_undecided = false;
    }
  } decided{resume};

  if (resume.refused_registration) {
    co_await SettleRefusedRegistrationAsync(resume, agent_id, keeper);
    co_return outcome;
  }
  const std::shared_ptr<AgentInstance> agent = resume.agent;
  // Without an executed launch and an agent there is nothing to judge, and the pipeline's outcome
  // stands.
  if (!outcome || !agent || outcome->kind != CommandOutcomeKind::kLaunchExecuted) co_return outcome;
  // A lease already lost skips the readiness wait.
  const bool survived =
      !keeper.Lost() && co_await AgentSurvivesReadinessAsync(host.table, agent, clock_, readiness_, host.shutdown);
  // The lease is looked at again because it can be lost during the wait: an agent that survived is
  // then undone with "resume_failed: source_lease_lost". A requested stop is not a failed resume,
  // so its outcome is left alone.
  if ((survived && !keeper.Lost()) || agent->stop_requested) co_return outcome;
  co_return co_await UndoFailedResumeAsync(host, agent, agent_id, in_place.source_session_id,
                                           FailureReasonOf(*agent, keeper), std::move(outcome));
}

asio::awaitable<void> InPlaceLaunch::SettleRefusedRegistrationAsync(const ResumeLaunch& resume,
                                                                    const std::string& agent_id,
                                                                    SourceLeaseKeeper& keeper) {
  // A process that outlived the refusal may still be using the session, so the lease stays with it
  // and no launch failure is reported.
  if (resume.survivor) {
    logger_.Log(BootResume::kLogInPlaceRetireUnconfirmed, agent_id);
    keeper.KeepUntilExit(*resume.survivor);
  } else {
    (void)co_await parts_.hub.LaunchFailedAsync(
        LaunchFailed{.agent_id = agent_id, .reason = std::string(kResumeFailed) + "registration_refused"});
  }
}

asio::awaitable<Result<CommandOutcome>> InPlaceLaunch::UndoFailedResumeAsync(
    const InPlaceHost& host, const std::shared_ptr<AgentInstance>& agent, const std::string& agent_id,
    const std::string& session, std::string why, Result<CommandOutcome> outcome) {
  // The resume failed: the new process goes, and its entry with it.
  logger_.Log(kLogInPlaceResumeFailed, agent_id, session, why);
  int32_t unclaimed = 0;
  // Whoever turns the flag from 0 to 1 reports the failure. Claiming it before the process is
  // ended keeps another holder of the flag from reporting the same failure during the retirement.
  const bool claimed = agent->launch_failure_verdict_reported.compare_exchange_strong(unclaimed, 1);
  // A detail set earlier is kept, as it tells the first cause.
  if (!agent->stop_detail) agent->stop_detail = std::string(kResumeFailed) + why;
  if (co_await RetireAsync(host, agent)) {
    // Deleted only after the process is known to be gone, since an agent that stays needs its
    // entry. The pool keeps this work off the loop, and awaiting it keeps the captured `agent_id`
    // valid.
    co_await RunOnPool([this, &agent_id] { parts_.resume_ledger.DeleteLedger(agent_id); });
    if (claimed) {
      (void)co_await parts_.hub.LaunchFailedAsync(
          LaunchFailed{.agent_id = agent_id, .reason = std::string(kResumeFailed) + why});
    }
    // Replaces the pipeline's outcome, which still says that the launch was executed.
    co_return CommandOutcome{.kind = CommandOutcomeKind::kLaunchFailedCleaned, .agent_id = agent_id};
  }
  // Still the person's session: it stays as a hosted agent.
  logger_.Log(BootResume::kLogInPlaceRetireUnconfirmed, agent_id);
  agent->stop_detail.reset();
  // Only a claim made here is given back, so that a later failure of the agent can still be
  // reported.
  if (claimed) agent->launch_failure_verdict_reported.store(0);
  co_return outcome;
}

asio::awaitable<bool> InPlaceLaunch::RetireAsync(const InPlaceHost& host, const std::shared_ptr<AgentInstance>& agent) {
  // Unless the termination is confirmed, nothing is cleaned up and the caller keeps the agent.
  if (!co_await parts_.termination.TerminateConfirmedAsync(agent)) co_return false;
  try {
    // Compares the agent itself, not just its id, so another agent under that id is not stopped; a
    // cleanup already under way is not started twice.
    if (host.table.Find(agent->id) == agent && !agent->IsCleanupStarted()) {
      co_await host.run_end.StopAgentCoreAsync(agent);
    }
  } catch (const std::exception&) {
    // A failed cleanup does not change the answer, which depends on the process alone.
    logger_.Log(kLogInPlaceRetireFailed, agent->id);
  }
  co_return agent->runtime->HasExited();
}

}  // namespace drav
