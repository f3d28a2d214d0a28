// Stopping a hosted agent and the end of its run: the stop sequence,
// finalisation (its final status and the run-end report, exactly once
// whichever path ends it), the session's end, the named clean-up steps, and
// the shutdown report.

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/async/thread_pool.h"
#include "core/process/process_identity.h"
#include "core/process/process_spawn.h"
#include "core/process/process_start_token.h"
#include "core/process/unwaited_child.h"
#include "core/recording/session_ids.h"
#include "core/recording/transcript_journal.h"
#include "daemon/orchestrator/acp_transcript_detection.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/stop/agent_run_end.h"
#include "daemon/orchestrator/stop/attachment_removal.h"

#include "daemon/orchestrator/handoff_outcome_store.h"
#include "daemon/orchestrator/orchestrator_log.h"
#include "daemon/orchestrator/recording_claim.h"
#include "daemon/orchestrator/resume_commands.h"
#include "daemon/orchestrator/screen_notes.h"

namespace drav {

namespace asio = boost::asio;
namespace olog = orchestrator_log;

namespace {

std::string AgentExitCodeText(std::optional<int32_t> code) {
  return code ? std::to_string(*code) : std::string("none");
}

// Empty text also gives npos, so an empty reason counts as blank just like one made of spaces or
// line breaks.
bool IsBlankReason(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Awaits `task`; true when it completed, false when the limit or `cancel`
// came first (the task keeps running).
template <typename T>
asio::awaitable<std::optional<T>> AwaitSharedWithin(const Clock& clock, std::shared_ptr<SharedResult<T>> task,
                                                    std::chrono::nanoseconds limit, CancelToken cancel) {
  // The limit is a named local because its token has to stay valid for the whole await below.
  TimeLimit bound = co_await TimeLimit::Start(clock, limit, cancel);
  co_return co_await task->Await(bound.Token());
}

}  // namespace

AgentRunEnd::AgentRunEnd(asio::any_io_executor executor, const Clock& clock, AgentTable& table, IOrchestratorHub& hub,
                         IAgentRecorder& recorder, AgentProcessRecovery* recovery, AgentRunEndParts parts,
                         AgentRunEndSettings settings, ReviewerReaping& reaping, IRunEndFollowUps& follow_ups,
                         TaskScope& tasks, CancelToken shutdown, Logger logger)
    : executor_(std::move(executor)),
      clock_(clock),
      table_(table),
      hub_(hub),
      recorder_(recorder),
      recovery_(recovery),
      parts_(std::move(parts)),
      settings_(std::move(settings)),
      reaping_(reaping),
      follow_ups_(follow_ups),
      tasks_(tasks),
      shutdown_(std::move(shutdown)),
      logger_(std::move(logger)) {}

// The flag is set once the failed launch has been claimed for reporting. The verdict itself covers
// the time before that, so a stop that runs first cannot show a failed launch as completed.
bool AgentRunEnd::VerdictForbidsNonFailureStatus(const AgentInstance& agent) {
  if (agent.launch_failure_verdict_reported.load(std::memory_order_acquire) != 0) return true;
  const auto verdict = agent.runtime->ReadTerminationVerdict();
  return verdict && verdict->reaped_inside_launch_window;
}

// A termination verdict takes precedence: when there is one, the stop detail and the pending end
// reason are not consulted, even if the verdict's reason maps to no code.
std::optional<std::string> AgentRunEnd::StopReasonCode(const AgentInstance& agent) {
  const auto verdict = agent.runtime->ReadTerminationVerdict();
  if (verdict) {
    std::optional<std::string> from_verdict = AgentStopReason(verdict->reason, std::nullopt, std::nullopt);
    return from_verdict;
  }
  return AgentStopReason(std::nullopt, agent.stop_detail, agent.pending_end_reason);
}

// An empty result means that no send was started, so a caller has nothing to wait for. The failed
// status passes the verdict check; any other status is refused once the launch is known to have
// failed.
std::optional<Completion<Done>> AgentRunEnd::TrySendAgentStatus(AgentInstance& agent, std::string status) {
  if (status != agent_status::kFailed && VerdictForbidsNonFailureStatus(agent)) return std::nullopt;
  // Once the orchestrator's tasks are being stopped nothing new starts.
  if (tasks_.Token().IsCancelled()) return std::nullopt;
  return parts_.status_send.TrySend(agent, std::move(status));
}

asio::awaitable<void> AgentRunEnd::SendStopReport(AgentPtr agent) {
  // The permit is a local of this coroutine, so it is held until the report below has finished and
  // not just while the gate is entered.
  std::optional<AsyncGate::Permit> permit = co_await agent->status_send_gate.EnterAsync();
  co_await SendStopReportGated(agent);
}

asio::awaitable<void> AgentRunEnd::SendStopReportGated(AgentPtr agent) {
  // Read once, so that the status and the run's stop reason agree. A child still running gives the
  // status failed and the reason "failed"; one that exited gives "user", with the status completed
  // unless the launch verdict forbids it.
  const bool exited = agent->runtime->HasExited();
  if (!exited) {
    logger_.Log(olog::kLogStopUnconfirmed, agent->id);
    table_.SetStatus(*agent, agent_status::kFailed);
    // The completion is dropped on purpose of order alone: the stop report is queued below without
    // waiting for the server to take the status.
    TrySendAgentStatus(*agent, std::string(agent_status::kFailed));
  } else if (!VerdictForbidsNonFailureStatus(*agent)) {
    TrySendAgentStatus(*agent, std::string(agent_status::kCompleted));
  }
  hub_.EnqueueRunStopped(agent->id, AgentRunStopped{.reason = exited ? "user" : "failed",
                                                    .exit_code = std::nullopt,
                                                    .daemon_instance_id = settings_.instance_id});
  co_return;
}

// The run-end report is guarded by run_report. This end moves it from kNone to kClaimed, while a
// stop moves it from kNone to kStopPending and later to kClaimed. Whoever makes the step to
// kClaimed sends the report, so a natural exit racing a stop gives one report.
asio::awaitable<void> AgentRunEnd::FinalizeAgentRunAsync(AgentPtr agent) {
  IHostedAgentRuntime& runtime = *agent->runtime;
  // A server-silent agent goes through the same teardown and still gets its status in the table,
  // but its launch failure, final status and session end are not sent.
  const bool visible = !agent->IsServerSilent();
  std::exception_ptr escaped;
  try {
    // 1. A reap inside the launch window is reported once as a failed launch.
    co_await ReportLaunchWindowReapAsync(agent, visible);
    // 2-4. The exit, then everything that may still write to the record. A
    // wait that fails counts as one that timed out: the child's state is read
    // below and the agent is torn down all the same.
    co_await CleanupStep("waiting for the exit", agent->id, runtime.WaitForExitAsync(kExitWait));
    // Signalled before the two waits below, which have no time limit here.
    agent->exited_cts.Cancel();
    if (agent->session_id_detection) co_await agent->session_id_detection->Wait();
    if (agent->registration_follow_up) co_await agent->registration_follow_up->Wait();

    // 5-6. The natural status, and who owns the run-end report.
    const std::optional<int32_t> exit_code = runtime.ExitCode();
    const bool exited = runtime.HasExited();
    // Exit code 0 gives completed and exit code 3 gives failed. A child that has not exited is
    // failed whatever its code, and one that exited without a known code counts as completed.
    std::string status((!exited || (exit_code && *exit_code != 0)) ? agent_status::kFailed : agent_status::kCompleted);
    bool owns = false;
    // A status that is already final means the end was reported elsewhere: a reap inside the
    // launch window has just set it to failed, and the shutdown report does the same. In that case
    // neither branch below runs unless a stop was requested.
    if (agent->status != agent_status::kCompleted && agent->status != agent_status::kFailed && !agent->stop_requested) {
      int32_t expected = run_report::kNone;
      owns = agent->run_report.compare_exchange_strong(expected, run_report::kClaimed);
    }

    if (owns) {
      co_await ReportOwnedRunEndAsync(agent, std::move(status), exit_code, exited, visible);
    } else if (agent->stop_requested) {
      co_await ReportSettledStopAsync(agent);
    }
    logger_.Log(olog::kLogAgentExited, agent->id, AgentExitCodeText(exit_code));

    // The forwarder sends what the ended run still queued before its
    // cancellation: the last envelopes of a transcript are not dropped.
    if (visible && agent->acp_transcript) {
      if (std::optional<AcpForwarderHandle> forwarder = agent->acp_transcript->Forwarder()) {
        co_await FinalDrainAcpTranscriptAsync(clock_, logger_, agent->id, agent->runtime, std::move(*forwarder),
                                              agent->acp_transcript.get());
      }
    }
    if (agent->acp_cts) agent->acp_cts->Cancel();
    co_await recorder_.FinishAgentAsync(agent->id, kRecorderFinishBudget);

    // A parked reviewer keeps its server session so that it can be resumed. At shutdown the
    // session's end travels with the shutdown report instead.
    if (visible && agent->pending_end_reason != "reviewer_parked_resumable" && !shutdown_.IsCancelled()) {
      co_await EndServerSessionAsync(agent);
    }
    hub_.RemoveAcpSessionBinding(agent->id);
    try {
      // A failure here is logged and goes no further, so the run still counts as finalised.
      co_await CleanupAgentAsync(agent->id);
    } catch (...) {
      logger_.Log(olog::kLogCleanupError, agent->id);
    }
  } catch (...) {
    // Kept instead of handled here, so that the cancellation below happens on the failing path too
    // before the exception goes on to the caller.
    escaped = std::current_exception();
  }
  agent->exited_cts.Cancel();
  if (escaped) std::rethrow_exception(escaped);
}

asio::awaitable<void> AgentRunEnd::ReportLaunchWindowReapAsync(const AgentPtr& agent, bool visible) {
  std::optional<TerminationVerdict> verdict = agent->runtime->ReadTerminationVerdict();
  if (!verdict || !verdict->reaped_inside_launch_window) co_return;
  int32_t expected = 0;
  // The step from 0 to 1 succeeds for one caller, which makes the report happen once. It is taken
  // before the send, so a send that fails is logged and not repeated.
  if (!agent->launch_failure_verdict_reported.compare_exchange_strong(expected, 1)) co_return;
  // Besides showing the failure, this final status keeps FinalizeAgentRunAsync from claiming a
  // second run-end report for the same launch.
  table_.SetStatus(*agent, agent_status::kFailed);
  if (visible) {
    std::string reason = IsBlankReason(verdict->reason)
                             ? std::string("launch_failed:") + "TerminationVerdict" + " — see daemon log"
                             : verdict->reason;
    Result<void> sent = co_await hub_.LaunchFailedAsync(LaunchFailed{.agent_id = agent->id, .reason = reason});
    if (!sent) logger_.Log(olog::kLogVerdictReportFailed, agent->id);
  }
}

asio::awaitable<void> AgentRunEnd::ReportOwnedRunEndAsync(const AgentPtr& agent, std::string status,
                                                          std::optional<int32_t> exit_code, bool exited, bool visible) {
  // The run can reach its end with the child still alive, for example when the exit wait ran out.
  // The status passed in is then already failed.
  if (!exited) logger_.Log(olog::kLogOutputEndedWhileRunning, agent->id);
  const bool startup_failure = IsStartupFailure(agent->created_at, agent->last_output_at, agent->has_received_output);
  // A start-up failure is recognised for agents with a terminal, whose screen can explain it. It
  // overrides the status passed in, so a child that quit early with exit code 0 still ends as
  // failed.
  if (agent->HasTerminal() && startup_failure) {
    // The screen can show keys and tokens: its text is used only once
    // redacted (and capped after the redaction), else the exit-code text
    // stands in for it.
    IFailedLaunchRecords& records = parts_.failed_launches;
    std::string reason =
        RedactAndCapScreenText(ExtractTerminalText(agent->output_buffer), [&records](std::string_view text) {
          return records.RedactScreenText(text);
        }).value_or("");
    // Covers both a redaction that gave no text and a screen that held nothing but white space.
    if (IsBlankReason(reason)) reason = EarlyExitLaunchFailureReason(exit_code);
    status = std::string(agent_status::kFailed);
    logger_.Log(olog::kLogStartupFailed, agent->id, AgentExitCodeText(exit_code), reason);
    records.Store(*agent, reason);
    // The failure is recorded locally in either case. The server is told here unless the
    // launch-window verdict was already reported or the agent's in-place launch is still
    // undecided. The send runs in the background and does not hold up the run's end.
    if (visible && agent->launch_failure_verdict_reported.load() == 0 && !agent->in_place_undecided) {
      Watch("launch failed report " + agent->id, follow_ups_.SendLaunchFailedAsync(agent->id, reason));
    }
  }
  table_.SetStatus(*agent, status);
  if (!visible) co_return;
  // The final status is awaited before the run's stop is queued, which keeps the two in that
  // order. A send that was not started counts as success, and a failing one is logged and does not
  // hold back the stop report.
  co_await CleanupStep("reporting the final status", agent->id,
                       [](AgentRunEnd* self, AgentPtr agent, std::string status) -> asio::awaitable<Result<void>> {
                         std::optional<Completion<Done>> sent = self->TrySendAgentStatus(*agent, status);
                         if (sent) {
                           Result<Done> result = co_await sent->Wait();
                           if (!result) co_return result.error();
                         }
                         co_return Result<void>();
                       }(this, agent, status));
  hub_.EnqueueRunStopped(agent->id, AgentRunStopped{.reason = status == agent_status::kCompleted ? "exited" : "failed",
                                                    .exit_code = exit_code,
                                                    .daemon_instance_id = settings_.instance_id});
}

// Lets the stop finish its own report first. StopAgentCoreAsync sets StopSettled after reporting,
// so the exchange below normally finds kClaimed and does nothing. It succeeds when the stop has
// not claimed the report within the wait, 2 * 15 + 10 + 2 + 10 = 52 seconds. For a server-silent
// agent the state was not moved to kStopPending, so nothing is sent.
asio::awaitable<void> AgentRunEnd::ReportSettledStopAsync(const AgentPtr& agent) {
  {
    TimeLimit settle = co_await TimeLimit::Start(clock_, kStopSettleWait, {});
    co_await agent->StopSettled().Wait(settle.Token());
  }
  int32_t expected = run_report::kStopPending;
  if (agent->run_report.compare_exchange_strong(expected, run_report::kClaimed)) {
    co_await CleanupStep("recording the run's stop", agent->id, SendStopReport(agent));
  }
}

asio::awaitable<void> AgentRunEnd::EndServerSessionAsync(const AgentPtr& agent) {
  // Started as a shared result so that running out of time ends the wait and not the request,
  // which can still be followed below.
  auto ending = SharedResult<Result<EndAgentSessionResult>>::Start(executor_, hub_.EndAgentSessionAsync(agent->id));
  std::optional<Result<EndAgentSessionResult>> ended;
  try {
    ended = co_await AwaitSharedWithin(clock_, ending, kEndAgentSessionBudget, shutdown_);
  } catch (...) {
    logger_.Log(olog::kLogEndSessionFailed, agent->id);
  }
  // No result has three causes. The request may still be running past its budget, which is handled
  // here; it may have thrown, which the catch has logged; or the daemon is shutting down, which is
  // passed over without a log line.
  if (!ended && !ending->Done() && !shutdown_.IsCancelled()) {
    logger_.Log(olog::kLogEndSessionTimedOut, agent->id, kEndAgentSessionBudget.count());
    // The lambda takes its values as parameters because they are copied into the coroutine's
    // frame. Captures would live in the closure object, which is gone at the end of this statement
    // while the task runs on.
    Watch("end session " + agent->id,
          [](std::shared_ptr<SharedResult<Result<EndAgentSessionResult>>> ending, Logger logger,
             std::string id) -> asio::awaitable<void> {
            // A late answer is looked at for its failure alone; the what's-done generator is
            // started from an answer that came within the budget.
            std::optional<Result<EndAgentSessionResult>> late = co_await ending->Await();
            if (late && !*late) logger.Log(olog::kLogEndSessionFailed, id);
          }(ending, logger_, agent->id));
  } else if (ended && !*ended) {
    // A cancelled request is an expected outcome and is not logged as a failure.
    if (!ended->error().IsCancelled()) logger_.Log(olog::kLogEndSessionFailed, agent->id);
  } else if (ended && (*ended)->generate_whats_done && (*ended)->session_id) {
    SpawnWhatsDoneGenerator(*(*ended)->session_id);
  }
}

void AgentRunEnd::SpawnWhatsDoneGenerator(const std::string& session_id) {
  // Only an id the canonical form accepts reaches the child's arguments,
  // and only in that form.
  const std::optional<std::string> canonical = SessionIds::Canonical(session_id);
  // Checks the exact shape as well: 32 characters, each a digit or a lower-case a to f. A
  // 36-character form with hyphens fails on its length, and an upper-case digit fails on the
  // character set.
  const bool is_guid =
      canonical && canonical->size() == 32 && canonical->find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!is_guid || settings_.tool_path.empty()) {
    logger_.Log(olog::kLogWhatsDoneSpawnFailed, session_id);
    return;
  }
  // The session id goes in as an argument, while the server address and the configuration
  // directory reach the child through its environment.
  SpawnRequest request{
      .file_name = settings_.tool_path,
      .args = {"generate-whats-done", *canonical},
      .environment = ChildEnvironment({{"DRAV_URL", settings_.server_url}, {"DRAV_CONFIG_DIR", settings_.config_root}}),
      .working_directory = {},
      .pipe_stdin = false};
  Result<pid_t> child = StartUnwaitedChild(request);
  if (!child) {
    logger_.Log(olog::kLogWhatsDoneSpawnFailed, *canonical);
    return;
  }
  logger_.Log(olog::kLogWhatsDoneSpawned, *canonical, static_cast<int64_t>(*child));
  // Nobody waits for it; its exit is collected so it leaves no zombie.
  Watch("whats-done child", CollectChildExitAsync(*child));
}

// May be called more than once for an agent. The first call takes cleanup_started from 0 to 1 and
// does the work; a later one returns at once, without waiting for the first to finish. The id is
// taken by value because it is used after the awaits.
asio::awaitable<void> AgentRunEnd::CleanupAgentAsync(std::string agent_id) {
  AgentPtr agent = table_.Find(agent_id);
  if (!agent) co_return;
  int32_t expected = 0;
  if (!agent->cleanup_started.compare_exchange_strong(expected, 1)) co_return;

  co_await ReleaseRunAsync(agent, agent_id);
  // An agent that keeps its resume state keeps its worktree, attachments, resume entry and process
  // record. worktree_removed then stays empty, which the report passes on as distinct from true
  // and false.
  const bool keeps = agent->KeepsResumeState();
  std::optional<bool> worktree_removed;
  if (!keeps) worktree_removed = co_await RemoveRunStateAsync(agent, agent_id);
  parts_.traces.WithdrawPrompts(agent_id);
  // Done before the report, because ReportRunEndedAsync takes its count of active agents from the
  // table and this agent should have left it by then.
  table_.Unpublish(agent_id);
  if (!shutdown_.IsCancelled()) co_await ReportRunEndedAsync(agent, agent_id, worktree_removed);
}

// Lets go of what the running agent holds, before its files are touched. The bridge token goes
// first, then the process, and the journal is completed after the process that feeds it. Each
// CleanupStep logs its own failure, so a process that cannot be disposed does not keep the journal
// open.
asio::awaitable<void> AgentRunEnd::ReleaseRunAsync(const AgentPtr& agent, const std::string& agent_id) {
  if (agent->reviewer_bridge_token) {
    co_await CleanupStep("revoking reviewer bridge token", agent_id,
                         [](AgentRunEnd* self, std::string token) -> asio::awaitable<void> {
                           self->parts_.traces.RevokeReviewerToken(token);
                           co_return;
                         }(this, *agent->reviewer_bridge_token));
  }
  agent->exited_cts.Cancel();
  co_await CleanupStep("disposing process", agent_id, agent->runtime->DisposeAsync());
  if (agent->journal) {
    co_await CleanupStep("completing transcript journal", agent_id,
                         [](std::shared_ptr<TranscriptJournal> journal) -> asio::awaitable<void> {
                           // A writer abandoned after its wait logs that itself.
                           (void)co_await journal->CompleteAsync();
                         }(agent->journal));
  }
  // FinalizeAgentRunAsync has already made this call by the time it reaches the clean-up. It is
  // repeated here because CleanupAgentAsync can also be called directly.
  co_await recorder_.FinishAgentAsync(agent_id, kRecorderFinishBudget);
}

asio::awaitable<std::optional<bool>> AgentRunEnd::RemoveRunStateAsync(const AgentPtr& agent,
                                                                      const std::string& agent_id) {
  std::optional<bool> worktree_removed;
  // A vendor without a launcher, or one registered with a null pointer, has nothing to undo. The
  // launcher's clean-up runs while the worktree still exists, since it is handed that worktree.
  if (auto launcher = settings_.launchers.find(agent->vendor);
      launcher != settings_.launchers.end() && launcher->second) {
    co_await CleanupStep("launcher.Cleanup", agent_id,
                         [](std::shared_ptr<IHostedAgentLauncher> launcher, AgentPtr agent) -> asio::awaitable<void> {
                           launcher->Cleanup(LauncherCleanup{.work = agent->work,
                                                             .worktree = agent->worktree,
                                                             .account = agent->account,
                                                             .mcp_config_path = agent->mcp_config_path});
                           co_return;
                         }(launcher->second, agent));
  }
  // Limited to a worktree the agent owns; an agent working in another location leaves its
  // directory in place.
  if (agent->work == WorkLocation::kOwnedWorktree && agent->worktree) {
    co_await CleanupStep(
        "removing worktree", agent_id,
        [](AgentRunEnd* self, AgentPtr agent, std::optional<bool>& removed) -> asio::awaitable<Result<void>> {
          Result<std::optional<bool>> result =
              co_await self->parts_.traces.RemoveWorktreeAsync(agent->worktree, agent->id);
          if (!result) co_return result.error();
          removed = *result;
          co_return Result<void>();
        }(this, agent, worktree_removed));
  }
  if (std::optional<std::string> attachments = parts_.traces.AttachmentDirectory(agent_id)) {
    co_await CleanupStep("removing attachments", agent_id, [](std::string directory) -> asio::awaitable<Result<void>> {
      co_return RemoveAttachmentDirectory(directory);
    }(std::move(*attachments)));
  }
  // The child is judged after the steps above have been tried, whether or not they succeeded, as
  // their failures are caught.
  QuarantineOrForgetChild(*agent, agent_id);
  parts_.traces.DeleteResumeEntry(agent_id);
  co_return worktree_removed;
}

void AgentRunEnd::QuarantineOrForgetChild(const AgentInstance& agent, const std::string& agent_id) {
  // Step 11: the child, read after disposal (the pid stays readable).
  const int pid = agent.runtime->Pid();
  bool quarantined = false;
  // Without a recorded start identity a live pid cannot be tied to this agent, so the child is not
  // quarantined.
  if (agent.start_identity && pid >= 1 && ProcessIdentity::IsAlive(pid)) {
    const std::optional<bool> same = ProcessStartToken::Matches(pid, *agent.start_identity);
    // A pid can be reused by another process. A start token that differs means the agent's child
    // is gone, and its record may be deleted. A matching token, or one that could not be compared,
    // counts as the same process, so doubt leads to quarantine.
    if (!same || *same) {
      if (recovery_) {
        recovery_->Quarantine().Put(AgentKillQuarantine::Entry{.agent_id = agent_id,
                                                               .pid = pid,
                                                               .identity = *agent.start_identity,
                                                               .kind = LaunchKindName(agent.kind),
                                                               .created_at = ToDateTimeOffset(agent.created_at),
                                                               .flow_run_id = agent.flow_run_id,
                                                               .flow_role = agent.flow_role});
      }
      logger_.Log(olog::kLogQuarantined, agent_id, static_cast<int64_t>(pid));
      quarantined = true;
    }
  }
  // A quarantined child keeps its process record; that record is what a later stop by id works
  // from.
  if (!quarantined && recovery_) recovery_->Records().Delete(agent_id);
}

asio::awaitable<void> AgentRunEnd::ReportRunEndedAsync(const AgentPtr& agent, const std::string& agent_id,
                                                       std::optional<bool> worktree_removed) {
  // The server is not told about the end of such an agent by id, so a general status report stands
  // in for the unregistration.
  if (agent->IsServerSilent()) {
    co_await follow_ups_.SendStatusReportAsync();
    co_return;
  }
  // The count and its version come from one snapshot, so the report's version belongs to the count
  // it carries.
  const auto [version, active] = table_.ActiveCountSnapshot();
  AgentUnregistered report{.agent_id = agent_id,
                           .active_count = active,
                           .active_count_version = version,
                           .stop_reason = StopReasonCode(*agent),
                           .worktree_removed = worktree_removed};
  co_await CleanupStep("unregistering", agent_id,
                       [](IOrchestratorHub* hub, AgentUnregistered report) -> asio::awaitable<Result<void>> {
                         Result<void> sent = co_await hub->AgentUnregisteredAsync(std::move(report));
                         // A cancelled call is answered as success, so it does not show up as a
                         // failed clean-up step.
                         if (!sent && !sent.error().IsCancelled()) co_return sent.error();
                         co_return Result<void>();
                       }(&hub_, std::move(report)));
}

asio::awaitable<void> AgentRunEnd::ReportAgentsEndedForShutdownAsync() {
  // The agents are collected first because the table can change during the awaits below. Agents
  // waiting to be resumed are left out, as their run is not over for the server.
  std::vector<AgentPtr> agents;
  for (const auto& [id, agent] : table_.All()) {
    if (!agent->IsServerSilent() && !agent->resume_pending && IsActiveStatus(agent->status)) agents.push_back(agent);
  }
  if (agents.empty()) co_return;
  logger_.Log(olog::kLogShutdownReportStarted, static_cast<int64_t>(agents.size()), kShutdownReportBudget.count());
  // One deadline is shared by the whole list. With a budget of 5 seconds, a first report that
  // takes 3 leaves 2 for those after it; once the time is gone, the remaining agents are not
  // reported.
  const Clock::SteadyTime deadline = clock_.SteadyNow() + kShutdownReportBudget;
  for (const auto& agent : agents) {
    if (clock_.SteadyNow() >= deadline) {
      logger_.Log(olog::kLogShutdownReportBudgetExpired, agent->id);
      co_return;
    }
    // Set before the send, so that an agent finalised meanwhile finds a final status and does not
    // claim a run-end report of its own.
    table_.SetStatus(*agent, agent_status::kFailed);
    ShutdownReport report{.agent_id = agent->id,
                          .session_id = agent->session_id,
                          .status = std::string(agent_status::kFailed),
                          .reason = "daemon_shutdown",
                          .exit_code = agent->runtime->ExitCode(),
                          .daemon_instance_id = settings_.instance_id,
                          // The connection skips the session end of a session its person disabled.
                          .end_session = true};
    auto sending = SharedResult<Result<void>>::Start(executor_, hub_.ShutdownReportAsync(std::move(report)));
    TimeLimit bound = co_await TimeLimit::Start(clock_, deadline - clock_.SteadyNow(), {});
    std::optional<Result<void>> sent = co_await sending->Await(bound.Token());
    // No answer means the shared deadline passed, so the loop ends. A failed answer is different:
    // it is logged below and the next agent is tried with the time left.
    if (!sent) {
      logger_.Log(olog::kLogShutdownReportBudgetExpired, agent->id);
      co_return;
    }
    if (*sent) {
      logger_.Log(olog::kLogShutdownReported, agent->id);
    } else {
      logger_.Log(olog::kLogShutdownReportFailed, agent->id);
    }
  }
}

asio::awaitable<void> AgentRunEnd::StopRecordingAsync() {
  // A recording stays listed for an agent that left the table or will be
  // resumed.
  class KeptInTable final : public IRecordingsKeptAtShutdown {
   public:
    explicit KeptInTable(const AgentTable& table) : table_(table) {}
    // Asks the table at the time of the call rather than from a copy, so an agent that leaves
    // during the recorder's stop is judged by its current state.
    bool Keeps(const std::string& agent_id) const override {
      AgentPtr agent = table_.Find(agent_id);
      return !agent || agent->resume_pending;
    }

   private:
    const AgentTable& table_;
  };
  const KeptInTable kept(table_);
  // The object handed over lives in this coroutine's frame, so the stop is awaited to its end
  // before the recorder is disposed.
  co_await recorder_.StopAsync(kept);
  co_await recorder_.DisposeAsync();
}

// Looks for the id in a fixed order: attached sessions, live agents, the resume ledger, then the
// process record of an earlier run. The first two end the search, and the later ones matter when
// no live agent is found.
asio::awaitable<void> AgentRunEnd::HandleStopAgent(std::string agent_id) {
  // The id reaches pid-record and ledger file names and worktree paths.
  if (!IsValidAgentId(agent_id)) {
    logger_.Log(olog::kLogInvalidStopTarget);
    co_return;
  }
  if (parts_.attached_sessions.Stop(agent_id).has_value()) co_return;
  AgentPtr agent = table_.Find(agent_id);
  if (!agent) {
    // Known only to the resume ledger (being resumed, or interrupted): the
    // server's stop gives up on it, unless it is private.
    DiscardedEntry discarded;
    // Read before discarding, because a private entry must be left untouched. An entry without
    // launch data cannot be marked private and is discarded.
    const std::optional<ResumeLedgerEntry> entry = co_await parts_.resume_ledger.TryReadLedgerAsync(agent_id);
    if (entry && !(entry->launch && entry->launch->is_private)) {
      discarded = co_await DiscardResumeEntryAsync(agent_id);
    }
    // The agent may have entered the table while the ledger was being read. It is then stopped
    // like any live agent.
    agent = std::move(discarded.live);
    if (!agent) {
      // What is left is a process of an earlier incarnation.
      bool stopped = true;
      if (recovery_) {
        Result<bool> reaped = co_await recovery_->TryStopByPidRecordAsync(agent_id, shutdown_);
        // A failed attempt counts as not stopped. The worktree and attachments then stay, since a
        // process may still be using them; they also stay while a resume attempt is running.
        stopped = reaped && *reaped;
      }
      if (stopped && discarded.entry && !discarded.attempt_running) {
        co_await RemoveDiscardedResourcesAsync(*discarded.entry);
      }
      co_return;
    }
  }
  if (agent->is_private) co_return;
  co_await StopAgentCoreAsync(agent);
}

asio::awaitable<DiscardedEntry> AgentRunEnd::DiscardResumeEntryAsync(std::string agent_id) {
  if (AgentPtr live = table_.Find(agent_id)) co_return DiscardedEntry{.live = std::move(live)};
  LedgerDiscard discarded = co_await parts_.resume_ledger.DiscardResumeEntryAsync(agent_id);
  // Input held for the resume has no agent to reach any more, so each command is reported as
  // dropped rather than lost without a word.
  for (SendInputCommand& command : discarded.held) {
    co_await follow_ups_.ReportInputDroppedAsync(std::move(command), "unknown_agent");
  }
  // Subscribers are notified if there was an entry or a running attempt; an id unknown to the
  // ledger changes nothing they can see.
  if (discarded.entry || discarded.attempt_running) follow_ups_.PulseStatus();
  co_return DiscardedEntry{.entry = std::move(discarded.entry), .attempt_running = discarded.attempt_running};
}

asio::awaitable<void> AgentRunEnd::FinishUnresumedRecordingAsync(std::string agent_id) {
  // An agent back in the table is using its recording, which must then stay open.
  if (table_.Find(agent_id)) co_return;
  co_await recorder_.FinishAgentAsync(std::move(agent_id), kRecorderFinishBudget);
}

asio::awaitable<void> AgentRunEnd::RemoveDiscardedResourcesAsync(const ResumeLedgerEntry& entry) {
  // An entry with an empty path has no worktree to remove, and a worktree the agent did not own is
  // left alone.
  if (entry.launch && entry.launch->work == WorkLocation::kOwnedWorktree && !entry.launch->worktree_path.empty()) {
    Result<std::optional<bool>> removed = co_await parts_.traces.RemoveWorktreeAsync(
        std::make_shared<const WorktreeInfo>(ResumedWorktree(entry)), entry.agent_id);
    if (!removed) logger_.Log(olog::kLogCleanupStepFailed, "removing worktree", entry.agent_id);
  }
  if (std::optional<std::string> attachments = parts_.traces.AttachmentDirectory(entry.agent_id)) {
    // The removal is blocking file work, so it runs on the pool instead of the loop. Capturing by
    // reference holds because this coroutine stays suspended here until the work is done.
    Result<void> removed = co_await RunOnPool([&attachments] { return RemoveAttachmentDirectory(*attachments); });
    if (!removed) logger_.Log(olog::kLogCleanupStepFailed, "removing attachments", entry.agent_id);
  }
}

asio::awaitable<void> AgentRunEnd::RequestGracefulStopWithinAsync(AgentPtr agent, std::chrono::nanoseconds window,
                                                                  CancelToken cancel) {
  // The request may hang (a wedged terminal): it gets the window and is left
  // running, observed, when that passes.
  auto request = SharedResult<bool>::Start(executor_, [](std::shared_ptr<IAgentStop> runtime) -> asio::awaitable<bool> {
    co_await runtime->RequestGracefulStopAsync();
    co_return true;
  }(agent->runtime));
  bool requested = false;
  {
    TimeLimit limit = co_await TimeLimit::Start(clock_, window, cancel);
    requested = (co_await request->Await(limit.Token())).has_value();
  }
  if (!requested) {
    // The request may have finished just as the window closed; then there is nothing left to
    // observe.
    if (!request->Done()) {
      Watch("abandoned graceful stop " + agent->id,
            [](std::shared_ptr<SharedResult<bool>> request, Logger logger, std::string id) -> asio::awaitable<void> {
              try {
                co_await request->Await();
              } catch (...) {
                logger.Log(olog::kLogGracefulExitFailed, id);
              }
            }(request, logger_, agent->id));
    }
    // Thrown so that the caller skips its wait for the exit. StopAgentCoreAsync catches it and
    // goes on to the termination.
    throw std::runtime_error("the graceful stop request did not complete within its window");
  }
}

asio::awaitable<void> AgentRunEnd::AwaitGracefulExitAsync(AgentPtr agent, std::chrono::nanoseconds window,
                                                          CancelToken cancel) {
  const Clock::SteadyTime started = clock_.SteadyNow();
  co_await RequestGracefulStopWithinAsync(agent, window, cancel);
  // The request and the exit share one window. With 5 seconds, a request that took 2 leaves 3 for
  // the exit; with nothing left the wait is skipped.
  const std::chrono::nanoseconds left = window - (clock_.SteadyNow() - started);
  if (left > std::chrono::nanoseconds::zero()) co_await agent->runtime->WaitForExitAsync(left);
}

// Several stops of one agent may overlap. Each runs the full sequence, but the last to finish
// makes the report and settles the stop, so the child's state is read after the other attempts are
// done.
asio::awaitable<bool> AgentRunEnd::StopAgentCoreAsync(AgentPtr agent) {
  const bool shutting_down = shutdown_.IsCancelled();
  // Set before the first await, so a run that ends during the stop sees it and waits for the
  // stop's report instead of claiming its own.
  agent->stop_requested = true;
  // A stop outside shutdown is final; at shutdown the agent may be resumed
  // by the next daemon.
  if (!shutting_down) agent->resume_pending = false;
  agent->stops_in_flight.fetch_add(1);
  logger_.Log(olog::kLogStopping, agent->id);
  if (!agent->IsServerSilent()) {
    int32_t expected = run_report::kNone;
    // Succeeds if nobody has claimed the report. If the natural end already has, the state stays
    // kClaimed and this stop sends no second report.
    agent->run_report.compare_exchange_strong(expected, run_report::kStopPending);
  }
  // Shown as completed before the child is gone. SendStopReport corrects it to failed if the child
  // turns out to be still running.
  if (!VerdictForbidsNonFailureStatus(*agent)) table_.SetStatus(*agent, agent_status::kCompleted);
  if (agent->pending_end_reason == "agent_exited") {
    agent->pending_end_reason = "agent_stopped";
    if (!agent->stop_detail || agent->stop_detail->empty()) agent->stop_detail = "agent_stopped";
  }

  IHostedAgentRuntime& runtime = *agent->runtime;
  bool exited = false;
  try {
    // A failing graceful phase still ends in the termination below.
    try {
      if (shutting_down) {
        co_await AwaitGracefulExitAsync(agent, kShutdownGracefulWindow, {});
      } else {
        // The exit gets its own window once the request was taken.
        co_await RequestGracefulStopWithinAsync(agent, kGracefulWindow, {});
        co_await runtime.WaitForExitAsync(kGracefulWindow);
      }
    } catch (...) {
      logger_.Log(olog::kLogGracefulExitFailed, agent->id);
    }
    exited = runtime.HasExited();
    if (!exited) {
      const int64_t seconds = shutting_down ? kShutdownGracefulWindow.count() : kGracefulWindow.count();
      logger_.Log(olog::kLogGracefulExitTimedOut, seconds, agent->id, agent->vendor);
    }
    agent->read_cts.Cancel();
    // Also called for a child that exited by itself. The grace is 10 seconds, or 1 at shutdown,
    // and a child not yet seen to exit then gets a short last wait.
    co_await runtime.TerminateAsync(shutting_down ? kShutdownTerminateGrace : kTerminateGrace);
    if (!runtime.HasExited()) co_await runtime.WaitForExitAsync(kLastExitWait);
    exited = runtime.HasExited();
  } catch (...) {
    logger_.Log(olog::kLogStopError, agent->id);
  }

  // fetch_sub returns the count before the subtraction. With two stops in flight the first to
  // finish sees 2 and leaves the report to the other, which sees 1.
  const bool last = agent->stops_in_flight.fetch_sub(1) == 1;
  bool report = false;
  if (last) {
    int32_t expected = run_report::kStopPending;
    report = agent->run_report.compare_exchange_strong(expected, run_report::kClaimed);
  }
  if (report) co_await SendStopReport(agent);
  // Settled after the report, so that ReportSettledStopAsync, woken by it, finds the report
  // already claimed.
  if (last) agent->StopSettled().TrySet(Done{});
  co_return exited;
}

asio::awaitable<void> AgentRunEnd::TerminateForShutdownAsync(AgentPtr agent) {
  try {
    agent->read_cts.Cancel();
    if (!agent->runtime->HasExited()) co_await agent->runtime->TerminateAsync(kShutdownTerminateGraceForEnded);
  } catch (...) {
    // Shutdown goes on whatever one agent does.
  }
}

asio::awaitable<void> AgentRunEnd::ParkForShutdownAsync(AgentPtr agent, CancelToken cancel) {
  // The activity count is taken before the park is requested and passed along as its fence, so
  // activity after this point can be told apart. Without an activity clock it is 0.
  const int64_t generation = agent->activity_clock ? agent->activity_clock->ActivitySeq() : 0;
  // Logs its own failures; the agent is terminated whatever the answer.
  co_await reaping_.ParkReviewerAsync(ReapCandidate{.agent = agent,
                                                    .reason = std::string(reap_reason::kParkedResumable),
                                                    .activity_generation = generation,
                                                    .fenced_on_activity = true,
                                                    .park = true},
                                      std::move(cancel));
  co_await TerminateForShutdownAsync(agent);
}

// The step name and the id are not copied, so callers await the step directly. The body starts
// when it is awaited here, which puts what it throws inside the try.
asio::awaitable<void> AgentRunEnd::CleanupStep(std::string_view step, const std::string& agent_id,
                                               asio::awaitable<void> body) {
  try {
    co_await std::move(body);
  } catch (...) {
    logger_.Log(olog::kLogCleanupStepFailed, step, agent_id);
  }
}

asio::awaitable<void> AgentRunEnd::CleanupStep(std::string_view step, const std::string& agent_id,
                                               asio::awaitable<Result<void>> body) {
  bool failed = false;
  try {
    // Folds both kinds of failure, an error result and an exception, into one log line, so a
    // failed step does not stop the ones after it.
    failed = !(co_await std::move(body));
  } catch (...) {
    failed = true;
  }
  if (failed) logger_.Log(olog::kLogCleanupStepFailed, step, agent_id);
}

}  // namespace drav
