// The dispatch of the server's launches: from the LaunchAgent command to
// the launch pipeline, through the command lane, the rename fence and the
// request-level refusals and consent.

#include "daemon/orchestrator/launch/launch_dispatch.h"

#include <utility>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "daemon/hub/command_lane.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/handoff/source_lease_keeper.h"
#include "daemon/orchestrator/orchestrator_log.h"
#include "daemon/orchestrator/stop/agent_run_end.h"
#include "daemon/permissions/launch_consent_engine.h"
#include "daemon/vendors/vendor_launch_rules.h"

namespace drav {

namespace asio = boost::asio;
namespace olog = orchestrator_log;

namespace {

// Takes a server launch from its command to a running agent or a reported refusal.
// HandleLaunchAgent picks the route: through the lane in sequence, through the lane unsequenced,
// or inline while no lane is published. The routes that run the launch meet in
// HandleLaunchAgentCore, which passes the fence, joins the admitted count and starts the launch
// before the request is checked, consent is asked and the agent is launched. The CancellableLaunch
// is shared along the way: a stop cancels through it, and the agent produced is stored in it. A
// refusal is sent to the server and returned as a normal outcome, while an Error means the launch
// itself failed.
constexpr std::string_view kReasonLaunchCancelled = "launch_cancelled";
constexpr std::string_view kReasonDaemonRetiring = "daemon_retiring: this daemon is being renamed";
constexpr std::string_view kReasonShuttingDown =
    "daemon_shutting_down: the daemon is tearing down and did not start this launch";
constexpr std::string_view kReasonInvalidAgentId = "invalid_agent_id";

// A refusal is a value, not an Error, so callers that log or wrap errors leave it alone.
CommandOutcome LaunchRejectedOutcome(const std::string& agent_id) {
  return CommandOutcome{.kind = CommandOutcomeKind::kLaunchRejected,
                        .agent_id = agent_id,
                        .reject_reason = CommandRejectedReason::kSemantic};
}

}  // namespace

LaunchDispatch::LaunchDispatch(OrchestratorLaunchParts orchestrator, IOrchestratorHub& hub, AdmissionFence& fence,
                               LaunchDispatchParts parts, Logger logger)
    : orchestrator_(orchestrator), hub_(hub), fence_(fence), parts_(parts), logger_(std::move(logger)) {}

void LaunchDispatch::Watch(std::string name, asio::awaitable<void> task) {
  orchestrator_.tasks.Spawn(std::move(name), std::move(task));
}

asio::awaitable<CommandOutcome> LaunchDispatch::RefuseLaunch(const std::string& agent_id, std::string reason) {
  co_await orchestrator_.admission.SendLaunchFailed(agent_id, std::move(reason));
  co_return LaunchRejectedOutcome(agent_id);
}

// Returns without waiting for a launch given to the lane; only the inline route is awaited to its
// end.
asio::awaitable<void> LaunchDispatch::HandleLaunchAgent(LaunchAgentCommand command) {
  const std::string agent_id = command.agent_id.value_or("");
  // Registered before anything else, so a local stop finds it from now on.
  std::shared_ptr<CancellableLaunch> launch = orchestrator_.admission.TrackCancellable(agent_id, command.kind);
  const LaunchSequencing sequencing = command.Sequencing();
  if (sequencing == LaunchSequencing::kNone) {
    co_await DispatchUnsequencedLaunchAsync(std::move(command), launch);
    co_return;
  }
  std::shared_ptr<ICommandLane> lane = orchestrator_.lane.Processor();
  if (lane && sequencing == LaunchSequencing::kComplete) {
    // The same seat goes into the lane's item and, through the work, into the LaunchHold, so both
    // refer to one place in the lane.
    const LaneSeat seat(orchestrator_.executor);
    SequencedItem item{.epoch = *command.epoch,
                       .command_id = *command.command_id,
                       .agent_id = agent_id,
                       .seq = *command.seq,
                       .kind = UnsequencedKind::kLaunch,
                       .seat = seat};
    // The lane may drop its copy of the work while it runs: the coroutine
    // keeps its own copies of the arguments, never the lambda's.
    CommandWork work = [this, command, launch, seat]() { return HandleLaunchAgentCore(command, launch, seat); };
    std::shared_ptr<Event> settled = lane->Submit(std::move(item), std::move(work));
    Watch("detached launch " + agent_id, ObserveDetachedExecution(std::move(settled), agent_id, launch));
    co_return;
  }
  // No work will run for this command, so nothing further on would dispose the launch.
  launch->Dispose();
  co_await orchestrator_.admission.SendLaunchFailed(agent_id, kMalformedSequencedLaunch);
}

// The lane settles and acknowledges the command itself; a fault of the work
// is the lane's to answer, so here the launch is only disposed.
asio::awaitable<void> LaunchDispatch::ObserveDetachedExecution(std::shared_ptr<Event> settled, std::string agent_id,
                                                               std::shared_ptr<CancellableLaunch> launch) {
  // Submit may give no event, and then the launch is disposed at once. Work that ran has already
  // disposed it in HandleLaunchAgentCore; this call also covers a command settled without its work
  // running.
  if (settled) co_await settled->Wait();
  (void)agent_id;
  launch->Dispose();
}

asio::awaitable<void> LaunchDispatch::DispatchUnsequencedLaunchAsync(LaunchAgentCommand command,
                                                                     std::shared_ptr<CancellableLaunch> launch) {
  const std::string agent_id = command.agent_id.value_or("");
  // A null lane means an inline slot is now held, and a lane published from here on waits for it.
  // The branch below therefore has to reach ReleaseInlineSlot even when the launch throws.
  std::shared_ptr<ICommandLane> lane = orchestrator_.lane.SnapshotProcessorReservingInlineSlot();
  if (!lane) {
    std::exception_ptr failure;
    Result<CommandOutcome> outcome = CommandOutcome{};
    try {
      // Run inline, the launch has no place in a lane, hence no seat.
      outcome = co_await HandleLaunchAgentCore(std::move(command), launch, std::nullopt);
    } catch (...) {
      // The exception is kept and rethrown later so that the slot is released first.
      failure = std::current_exception();
    }
    orchestrator_.lane.ReleaseInlineSlot();
    if (failure) std::rethrow_exception(failure);
    if (!outcome) logger_.Log(olog::kLogLaunchFaulted, agent_id, outcome.error().message);
    co_return;
  }
  const LaneSeat seat(orchestrator_.executor);
  UnsequencedItem item{.agent_id = agent_id,
                       .payload_key = "launch",
                       .execute = [this, command, launch, seat]() { return RunQueuedLaunch(command, launch, seat); },
                       .kind = UnsequencedKind::kLaunch,
                       .seat = seat};
  const UnsequencedSubmitResult submitted = lane->SubmitUnsequenced(std::move(item));
  // Once queued, the launch belongs to RunQueuedLaunch, and HandleLaunchAgentCore disposes it.
  // Disposing it here would hide a waiting launch from a local stop.
  if (submitted == UnsequencedSubmitResult::kQueued || submitted == UnsequencedSubmitResult::kCoalesced) co_return;
  launch->Dispose();
  Result<void> sent =
      co_await hub_.LaunchFailedAsync(LaunchFailed{.agent_id = agent_id, .reason = std::string(kReasonShuttingDown)});
  if (!sent) logger_.Log(olog::kLogRefusedLaunchNotifyFailed, agent_id, sent.error().message);
}

// The queued work returns nothing, so an error and an exception both end in the log and neither
// reaches the lane.
asio::awaitable<void> LaunchDispatch::RunQueuedLaunch(LaunchAgentCommand command,
                                                      std::shared_ptr<CancellableLaunch> launch, LaneSeat seat) {
  const std::string agent_id = command.agent_id.value_or("");
  try {
    Result<CommandOutcome> outcome = co_await HandleLaunchAgentCore(std::move(command), std::move(launch), seat);
    if (!outcome) logger_.Log(olog::kLogDetachedCommandFault, agent_id);
  } catch (...) {
    logger_.Log(olog::kLogDetachedCommandFault, agent_id);
  }
}

asio::awaitable<Result<CommandOutcome>> LaunchDispatch::HandleLaunchAgentCore(LaunchAgentCommand command,
                                                                              std::shared_ptr<CancellableLaunch> launch,
                                                                              std::optional<LaneSeat> seat) {
  const std::string agent_id = command.agent_id.value_or("");
  // Declared before `release`, which refers to them: locals are destroyed in reverse order, so
  // both still exist when its destructor runs. An exit before either is filled skips it and
  // disposes just the launch.
  std::optional<AdmissionFence::Admission> admission;
  std::optional<LaunchHold> hold;
  // Released on every exit in this order: hold, admission, launch.
  struct Release {
    std::optional<LaunchHold>& hold;
    std::optional<AdmissionFence::Admission>& admission;
    const std::shared_ptr<CancellableLaunch>& launch;
    ~Release() {
      if (hold) hold->Dispose();
      if (admission) admission->Release();
      launch->Dispose();
    }
  } release{hold, admission, launch};

  admission = fence_.TryAdmit();
  if (!admission) {
    logger_.Log(olog::kLogRetiringRefusal, agent_id);
    co_return co_await RefuseLaunch(agent_id, std::string(kReasonDaemonRetiring));
  }
  // The launch counts as admitted from here, before TryStart, so even one refused as cancelled is
  // counted until its refusal has been sent.
  hold.emplace(orchestrator_.admission.AdmittedLaunchCount(), std::move(seat));
  // Fails for a launch cancelled while it waited. SettleCancelledLaunchesAsync does not wait for
  // launches that had not started, so this check is what keeps such a launch from running after
  // the stop.
  if (!launch->TryStart()) co_return co_await RefuseLaunch(agent_id, std::string(kReasonLaunchCancelled));

  Result<CommandOutcome> outcome = co_await HandleAdmittedLaunchAsync(command, *hold, launch);
  if (!outcome) {
    // Only a cancellation that came from this launch's own stop becomes a launch_cancelled
    // refusal. During shutdown the same error falls through and is returned as an Error.
    if (outcome.error().IsCancelled() && launch->IsCancelled() && !orchestrator_.shutdown.IsCancelled()) {
      co_return co_await RefuseLaunch(agent_id, std::string(kReasonLaunchCancelled));
    }
    // The code is kept so that callers can still tell the kind of failure; only the message gains
    // the agent id.
    co_return Error::Make(outcome.error().code, "launch of agent " + agent_id + " failed: " + outcome.error().message);
  }
  if (!launch->TryFinish()) {
    // A stop abandoned the launch while it ran: the agent it produced is
    // stopped, unless another record took its id meanwhile.
    AgentPtr agent = launch->agent;
    // Compared by pointer, since a matching id alone could be a newer agent. The agent is null
    // when the launch ended before producing one.
    if (agent && orchestrator_.table.Find(agent_id) == agent) {
      // A detail set by an earlier stop is kept.
      if (!agent->stop_detail) agent->stop_detail = "launch_abandoned";
      // The lambda object is gone as soon as this statement ends, while its coroutine runs on.
      // Captures would dangle; parameters are copied into the coroutine's frame.
      Watch("abandoned launch stop " + agent_id, [](LaunchDispatch* self, AgentPtr agent) -> asio::awaitable<void> {
        co_await self->orchestrator_.run_end.StopAgentCoreAsync(std::move(agent));
      }(this, agent));
    }
  }
  co_return *outcome;
}

asio::awaitable<Result<CommandOutcome>> LaunchDispatch::HandleAdmittedLaunchAsync(
    const LaunchAgentCommand& command, LaunchHold& hold, std::shared_ptr<CancellableLaunch> launch) {
  const std::string agent_id = command.agent_id.value_or("");
  if (!IsValidAgentId(agent_id)) {
    logger_.Log(olog::kLogInvalidAgentId);
    co_return co_await RefuseLaunch(agent_id, std::string(kReasonInvalidAgentId));
  }
  if (std::optional<std::string> refusal = VendorLaunchRules::RejectionReason(command)) {
    co_return co_await RefuseLaunch(agent_id, *refusal);
  }

  if (!command.resume_in_place) {
    std::string directory = command.repo_path.value_or("");
    // The null keeper marks a plain launch and sends DecideAndLaunchAsync to the pipeline.
    co_return co_await DecideAndLaunchAsync(command, std::move(directory), hold, std::move(launch), nullptr);
  }
  co_return co_await HandleInPlaceLaunchAsync(command, hold, std::move(launch));
}

asio::awaitable<Result<CommandOutcome>> LaunchDispatch::HandleInPlaceLaunchAsync(
    const LaunchAgentCommand& command, LaunchHold& hold, std::shared_ptr<CancellableLaunch> launch) {
  const std::string agent_id = command.agent_id.value_or("");
  if (std::optional<std::string> refusal = parts_.in_place.LaunchRefusal(command)) {
    co_return co_await RefuseLaunch(agent_id, *refusal);
  }
  std::optional<std::string> authorised = parts_.in_place.AuthorizeDirectory(command);
  if (!authorised) co_return co_await RefuseLaunch(agent_id, "resume_directory_not_allowed");
  // The server's lease on the source session is renewed from now until the
  // launch is over.
  std::unique_ptr<SourceLeaseKeeper> keeper = parts_.in_place.KeepSourceLease(command, InPlace());
  if (!keeper) co_return co_await RefuseLaunch(agent_id, "resume_unsupported_vendor");
  // co_await is not allowed inside a catch handler, so the exception is held until the keeper has
  // been disposed.
  std::exception_ptr failure;
  Result<CommandOutcome> outcome = CommandOutcome{};
  try {
    outcome = co_await DecideAndLaunchAsync(command, std::move(*authorised), hold, std::move(launch), keeper.get());
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after a launch, a refusal, an error or an exception alike. It has to come after
  // DecideAndLaunchAsync, which uses the keeper by pointer while consent is pending and during the
  // launch.
  co_await keeper->DisposeAsync();
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

asio::awaitable<Result<CommandOutcome>> LaunchDispatch::DecideAndLaunchAsync(const LaunchAgentCommand& command,
                                                                             std::string directory, LaunchHold& hold,
                                                                             std::shared_ptr<CancellableLaunch> launch,
                                                                             SourceLeaseKeeper* keeper) {
  const std::string agent_id = command.agent_id.value_or("");
  // The owner's consent is skipped only for the signed-in user: a claim the
  // signed-in subject contradicts goes to the rules.
  bool is_owner = command.requester_is_owner.value_or(false);
  if (is_owner) {
    std::optional<std::string> subject = parts_.user.Subject();
    // A claim from "u1" while "u2" is signed in is dropped, and so is one that carries no
    // requester id, because an empty optional differs from any subject.
    if (subject && command.requester_user_id != subject) {
      logger_.Log(olog::kLogRequesterNotOwner, agent_id);
      is_owner = false;
    }
  }
  LaunchConsentRequest request{.requester = command.requester_user_id.value_or(""),
                               .kind = std::string(LaunchConsentEngine::KindToken(command.kind)),
                               .repo_path = directory,
                               .vendor = command.vendor.value_or(""),
                               .requester_display = command.requester_display.value_or(""),
                               .requester_is_owner = is_owner};
  // The consent wait ends on whichever comes first, daemon shutdown or a stop of this launch.
  CancelSource linked = CancelSource::LinkedTo(orchestrator_.shutdown);
  CancelRegistration on_launch_cancel = launch->Token().OnCancel([linked] { linked.Cancel(); });
  Result<LaunchConsentDecision> decision =
      co_await parts_.consent.DecideAsync(agent_id, std::move(request), linked.Token());
  on_launch_cancel.Reset();
  // Checked before the decision is read, so a stop that arrives while the owner is answering wins
  // over an allow.
  if (launch->IsCancelled()) co_return Error::Cancelled();
  if (!decision) {
    // With the launch's own cancellation handled above, a cancelled decision is passed on as it is
    // and not reported as the owner's denial.
    if (decision.error().IsCancelled()) co_return decision.error();
    // A gate that cannot decide denies.
    decision = LaunchConsentDecision{.allowed = false, .reason = decision.error().code, .source = "error"};
  }
  if (!decision->allowed) {
    logger_.Log(olog::kLogConsentDenied, agent_id, decision->source);
    co_return co_await RefuseLaunch(agent_id, "launch_denied_by_owner: " + decision->reason);
  }
  // Records the agent in the shared launch, where HandleLaunchAgentCore looks for it if a stop has
  // abandoned the launch.
  AgentCallback on_agent = [launch](const AgentPtr& agent) { launch->agent = agent; };
  if (keeper) {
    // The in-place route gets the authorised directory as an argument, while the plain route below
    // passes on just the command.
    co_return co_await parts_.in_place.LaunchAsync(InPlace(), command, std::move(directory), *keeper, *decision, hold,
                                                   launch->Token(), std::move(on_agent));
  }
  co_return co_await parts_.pipeline.LaunchAdmittedAsync(command, *decision, hold, launch->Token(),
                                                         std::move(on_agent));
}

}  // namespace drav
