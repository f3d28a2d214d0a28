// Launch admission and dispatch: from the server's LaunchAgent command to
// the launch pipeline, through the command lane, the rename fence and the
// request-level refusals and consent; capacity and the pending launches.

#include "daemon/orchestrator/launch/launch_admission.h"

#include <utility>

#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/handoff/source_lease_keeper.h"
#include "daemon/orchestrator/orchestrator_log.h"
#include "daemon/permissions/launch_consent_engine.h"
#include "daemon/vendors/vendor_launch_rules.h"

namespace drav {

namespace asio = boost::asio;
namespace olog = orchestrator_log;

namespace {

constexpr std::string_view kReasonLaunchCancelled = "launch_cancelled";
constexpr std::string_view kReasonDaemonRetiring = "daemon_retiring: this daemon is being renamed";
constexpr std::string_view kReasonShuttingDown =
    "daemon_shutting_down: the daemon is tearing down and did not start this launch";
constexpr std::string_view kReasonInvalidAgentId = "invalid_agent_id";

CommandOutcome LaunchRejectedOutcome(const std::string& agent_id) {
  return CommandOutcome{.kind = CommandOutcomeKind::kLaunchRejected,
                        .agent_id = agent_id,
                        .reject_reason = CommandRejectedReason::kSemantic};
}

}  // namespace

LaunchAdmission::LaunchAdmission(const Clock& clock, AgentTable& table, DaemonStatusNotifier& changed,
                                 IOrchestratorHub& hub, AdmissionFence& fence, ILaunchPipeline* pipeline,
                                 ILaunchConsent* consent, AgentProcessRecovery* recovery, LaunchAdmissionParts parts,
                                 ILaunchLane& lane, AgentRunEnd& run_end, asio::any_io_executor executor,
                                 TaskScope& tasks, CancelToken shutdown, Logger logger)
    : clock_(clock),
      table_(table),
      changed_(changed),
      hub_(hub),
      fence_(fence),
      pipeline_(pipeline),
      consent_(consent),
      recovery_(recovery),
      parts_(parts),
      lane_(lane),
      run_end_(run_end),
      tasks_(tasks),
      shutdown_(std::move(shutdown)),
      executor_(executor),
      logger_(std::move(logger)),
      cancellable_(std::move(executor)) {}

std::vector<PendingLaunch> LaunchAdmission::PendingLaunches() const {
  std::vector<PendingLaunch> launches;
  launches.reserve(pending_.size());
  for (const auto& [id, launch] : pending_) launches.push_back(launch);
  return launches;
}

int32_t LaunchAdmission::EffectiveCount() const {
  const size_t quarantined = recovery_ ? recovery_->Quarantine().Count() : 0;
  return static_cast<int32_t>(table_.Size() + quarantined);
}

int32_t LaunchAdmission::MaxConcurrentAgents() const { return parts_.limit.MaxConcurrentAgents(); }

std::unique_ptr<LaunchAdmission::CapacityReservation> LaunchAdmission::TryReserveCapacity() {
  const int32_t max = parts_.limit.MaxConcurrentAgents();
  if (max >= 1 && EffectiveCount() + reservations_ >= max) return nullptr;
  ++reservations_;
  return std::make_unique<CapacityReservation>(this);
}

void LaunchAdmission::CapacityReservation::Publish(const AgentPtr& agent) {
  owner_->table_.Publish(agent);
  Dispose();
}

void LaunchAdmission::CapacityReservation::Dispose() {
  if (std::exchange(released_, true)) return;
  --owner_->reservations_;
}

asio::awaitable<void> LaunchAdmission::SendLaunchFailed(const std::string& agent_id, std::string reason) {
  Result<void> sent =
      co_await hub_.LaunchFailedAsync(LaunchFailed{.agent_id = agent_id, .reason = std::move(reason)});
  if (!sent) logger_.Log(olog::kLogLaunchFailedNotSent, agent_id, sent.error().message);
}

asio::awaitable<CommandOutcome> LaunchAdmission::RefuseLaunch(const std::string& agent_id, std::string reason) {
  co_await SendLaunchFailed(agent_id, std::move(reason));
  co_return LaunchRejectedOutcome(agent_id);
}

asio::awaitable<void> LaunchAdmission::HandleLaunchAgent(LaunchAgentCommand command) {
  const std::string agent_id = command.agent_id.value_or("");
  // Registered before anything else, so a local stop finds it from now on.
  std::shared_ptr<CancellableLaunch> launch = cancellable_.Track(agent_id, command.kind);
  const LaunchSequencing sequencing = command.Sequencing();
  if (sequencing == LaunchSequencing::kNone) {
    co_await DispatchUnsequencedLaunchAsync(std::move(command), launch);
    co_return;
  }
  std::shared_ptr<ICommandLane> lane = lane_.Processor();
  if (lane && sequencing == LaunchSequencing::kComplete) {
    SequencedItem item{.epoch = *command.epoch,
                       .command_id = *command.command_id,
                       .agent_id = agent_id,
                       .seq = *command.seq,
                       .kind = UnsequencedKind::kLaunch};
    // The lane may drop its copy of the work while it runs: the coroutine
    // keeps its own copies of the arguments, never the lambda's.
    CommandWork work = [this, command, launch]() { return HandleLaunchAgentCore(command, launch); };
    std::shared_ptr<Event> settled = lane->Submit(std::move(item), std::move(work));
    Watch("detached launch " + agent_id, ObserveDetachedExecution(std::move(settled), agent_id, launch));
    co_return;
  }
  launch->Dispose();
  co_await SendLaunchFailed(agent_id, kMalformedSequencedLaunch);
}

// The lane settles and acknowledges the command itself; a fault of the work
// is the lane's to answer, so here the launch is only disposed.
asio::awaitable<void> LaunchAdmission::ObserveDetachedExecution(std::shared_ptr<Event> settled, std::string agent_id,
                                                                  std::shared_ptr<CancellableLaunch> launch) {
  if (settled) co_await settled->Wait();
  (void)agent_id;
  launch->Dispose();
}

asio::awaitable<void> LaunchAdmission::DispatchUnsequencedLaunchAsync(LaunchAgentCommand command,
                                                                        std::shared_ptr<CancellableLaunch> launch) {
  const std::string agent_id = command.agent_id.value_or("");
  std::shared_ptr<ICommandLane> lane = lane_.SnapshotProcessorReservingInlineSlot();
  if (!lane) {
    std::exception_ptr failure;
    Result<CommandOutcome> outcome = CommandOutcome{};
    try {
      outcome = co_await HandleLaunchAgentCore(std::move(command), launch);
    } catch (...) {
      failure = std::current_exception();
    }
    lane_.ReleaseInlineSlot();
    if (failure) std::rethrow_exception(failure);
    if (!outcome) logger_.Log(olog::kLogLaunchFaulted, agent_id, outcome.error().message);
    co_return;
  }
  UnsequencedItem item{.agent_id = agent_id,
                       .payload_key = "launch",
                       .execute = [this, command, launch]() { return RunQueuedLaunch(command, launch); },
                       .kind = UnsequencedKind::kLaunch};
  const UnsequencedSubmitResult submitted = lane->SubmitUnsequenced(std::move(item));
  if (submitted == UnsequencedSubmitResult::kQueued || submitted == UnsequencedSubmitResult::kCoalesced) co_return;
  launch->Dispose();
  Result<void> sent = co_await hub_.LaunchFailedAsync(
      LaunchFailed{.agent_id = agent_id, .reason = std::string(kReasonShuttingDown)});
  if (!sent) logger_.Log(olog::kLogRefusedLaunchNotifyFailed, agent_id, sent.error().message);
}

asio::awaitable<void> LaunchAdmission::RunQueuedLaunch(LaunchAgentCommand command,
                                                        std::shared_ptr<CancellableLaunch> launch) {
  const std::string agent_id = command.agent_id.value_or("");
  try {
    Result<CommandOutcome> outcome = co_await HandleLaunchAgentCore(std::move(command), std::move(launch));
    if (!outcome) logger_.Log(olog::kLogDetachedCommandFault, agent_id);
  } catch (...) {
    logger_.Log(olog::kLogDetachedCommandFault, agent_id);
  }
}

asio::awaitable<Result<CommandOutcome>> LaunchAdmission::HandleLaunchAgentCore(LaunchAgentCommand command,
                                                                         std::shared_ptr<CancellableLaunch> launch) {
  const std::string agent_id = command.agent_id.value_or("");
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
  hold.emplace(admitted_launches_);
  if (!launch->TryStart()) co_return co_await RefuseLaunch(agent_id, std::string(kReasonLaunchCancelled));

  Result<CommandOutcome> outcome = co_await HandleAdmittedLaunchAsync(command, *hold, launch);
  if (!outcome) {
    if (outcome.error().IsCancelled() && launch->IsCancelled() && !shutdown_.IsCancelled()) {
      co_return co_await RefuseLaunch(agent_id, std::string(kReasonLaunchCancelled));
    }
    co_return Error::Make(outcome.error().code, "launch of agent " + agent_id + " failed: " + outcome.error().message);
  }
  if (!launch->TryFinish()) {
    // A stop abandoned the launch while it ran: the agent it produced is
    // stopped, unless another record took its id meanwhile.
    AgentPtr agent = launch->agent;
    if (agent && table_.Find(agent_id) == agent) {
      if (!agent->stop_detail) agent->stop_detail = "launch_abandoned";
      Watch("abandoned launch stop " + agent_id, [](LaunchAdmission* self, AgentPtr agent) -> asio::awaitable<void> {
        co_await self->run_end_.StopAgentCoreAsync(std::move(agent));
      }(this, agent));
    }
  }
  co_return *outcome;
}

asio::awaitable<Result<CommandOutcome>> LaunchAdmission::HandleAdmittedLaunchAsync(
    LaunchAgentCommand command, LaunchHold& hold, std::shared_ptr<CancellableLaunch> launch) {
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
    co_return co_await DecideAndLaunchAsync(std::move(command), std::move(directory), hold, std::move(launch), nullptr);
  }
  if (std::optional<std::string> refusal = parts_.in_place.LaunchRefusal(command)) {
    co_return co_await RefuseLaunch(agent_id, *refusal);
  }
  std::optional<std::string> authorised = parts_.in_place.AuthorizeDirectory(command);
  if (!authorised) co_return co_await RefuseLaunch(agent_id, "resume_directory_not_allowed");
  // The server's lease on the source session is renewed from now until the
  // launch is over.
  std::unique_ptr<SourceLeaseKeeper> keeper = parts_.in_place.KeepSourceLease(command, InPlace());
  if (!keeper) co_return co_await RefuseLaunch(agent_id, "resume_unsupported_vendor");
  std::exception_ptr failure;
  Result<CommandOutcome> outcome = CommandOutcome{};
  try {
    outcome = co_await DecideAndLaunchAsync(std::move(command), std::move(*authorised), hold, std::move(launch),
                                            keeper.get());
  } catch (...) {
    failure = std::current_exception();
  }
  co_await keeper->DisposeAsync();
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

asio::awaitable<Result<CommandOutcome>> LaunchAdmission::DecideAndLaunchAsync(LaunchAgentCommand command,
                                                                              std::string directory, LaunchHold& hold,
                                                                              std::shared_ptr<CancellableLaunch> launch,
                                                                              SourceLeaseKeeper* keeper) {
  const std::string agent_id = command.agent_id.value_or("");
  // The owner's consent is skipped only for the signed-in user: a claim the
  // signed-in subject contradicts goes to the rules.
  bool is_owner = command.requester_is_owner.value_or(false);
  if (is_owner) {
    std::optional<std::string> subject = parts_.user.Subject();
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
  CancelSource linked = CancelSource::LinkedTo(shutdown_);
  CancelRegistration on_launch_cancel = launch->Token().OnCancel([linked] { linked.Cancel(); });
  Result<LaunchConsentDecision> decision =
      consent_ ? co_await consent_->DecideAsync(agent_id, std::move(request), linked.Token())
                       : Result<LaunchConsentDecision>(Error::Make(ErrorReason::kInvalidOperation, "no consent gate"));
  on_launch_cancel.Reset();
  if (launch->IsCancelled()) co_return Error::Cancelled();
  if (!decision) {
    if (decision.error().IsCancelled()) co_return decision.error();
    // A gate that cannot decide denies.
    decision = LaunchConsentDecision{.allowed = false, .reason = decision.error().code, .source = "error"};
  }
  if (!decision->allowed) {
    logger_.Log(olog::kLogConsentDenied, agent_id, decision->source);
    co_return co_await RefuseLaunch(agent_id, "launch_denied_by_owner: " + decision->reason);
  }
  if (!pipeline_) co_return co_await RefuseLaunch(agent_id, std::string(kReasonShuttingDown));
  AgentCallback on_agent = [launch](const AgentPtr& agent) { launch->agent = agent; };
  if (keeper) {
    co_return co_await parts_.in_place.LaunchAsync(InPlace(), std::move(command), std::move(directory), *keeper,
                                                   *decision, hold, launch->Token(), std::move(on_agent));
  }
  co_return co_await pipeline_->LaunchAdmittedAsync(std::move(command), *decision, hold, launch->Token(),
                                                            std::move(on_agent));
}

std::unique_ptr<LaunchAdmission::PendingLaunchScope> LaunchAdmission::TrackPendingLaunch(PendingLaunch launch) {
  if (launch.created_at == std::chrono::system_clock::time_point{}) launch.created_at = clock_.UtcNow();
  std::string id = launch.id;
  pending_[id] = std::move(launch);
  Pulse();
  return std::make_unique<PendingLaunchScope>(this, std::move(id));
}

LaunchAdmission::PendingLaunchScope::~PendingLaunchScope() {
  if (owner_->pending_.erase(id_) > 0) owner_->Pulse();
}

}  // namespace drav
