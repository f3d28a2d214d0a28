#include "daemon/acp/wiring/acp_launch_wiring.h"

#include <mutex>
#include <utility>

#include "core/async/spawn.h"
#include "core/store/agent_process_stores.h"
#include "daemon/hub/server_connection.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/agent_orchestrator.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/launch/recording_claim.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav {

namespace asio = boost::asio;

namespace {

Error ConnectionGone() { return Error::Cancelled(); }

// The message of the reconnect's pid recorder while nothing is known of
// the agent yet.
constexpr std::string_view kPidRecorderNotWired =
    "ACP reconnect: PID recorder not yet wired (crash raced launch registration).";

}  // namespace

asio::awaitable<Result<void>> AcpServerHub::AcpSessionStartedAsync(std::string agent_id, std::string vendor,
                                                                   std::string acp_session_id, std::string cwd,
                                                                   std::string model, CancelToken cancel) {
  std::shared_ptr<RelayClient> connection = connection_.lock();
  if (!connection) co_return ConnectionGone();
  co_return co_await connection->AcpSessionStartedAsync(std::move(agent_id), std::move(vendor),
                                                        std::move(acp_session_id), std::move(cwd), std::move(model),
                                                        std::nullopt, std::move(cancel));
}

asio::awaitable<Result<AcpBatchAck>> AcpServerHub::SendAcpEventsAsync(std::string agent_id, std::string acp_session_id,
                                                                      std::vector<AcpEventEnvelope> envelopes,
                                                                      CancelToken cancel) {
  std::shared_ptr<RelayClient> connection = connection_.lock();
  if (!connection) co_return ConnectionGone();
  co_return co_await connection->SendAcpEventsAsync(std::move(agent_id), std::move(acp_session_id),
                                                    std::move(envelopes), std::move(cancel));
}

asio::awaitable<Result<AcpSourceClaimOutcome>> AcpServerHub::AcpSessionSourceClaimAsync(std::string agent_id,
                                                                                       std::string acp_session_id,
                                                                                       CancelToken cancel) {
  std::shared_ptr<RelayClient> connection = connection_.lock();
  if (!connection) co_return ConnectionGone();
  co_return co_await connection->AcpSessionSourceClaimAsync(std::move(agent_id), std::move(acp_session_id),
                                                            std::move(cancel));
}

void AcpServerHub::RegisterBinding(const std::string& agent_id, AcpBindInfo info) {
  if (std::shared_ptr<RelayClient> connection = connection_.lock()) {
    connection->RecordAcpBinding(agent_id, std::move(info));
  }
}

void AcpServerHub::RemoveBinding(const std::string& agent_id) {
  if (std::shared_ptr<RelayClient> connection = connection_.lock()) connection->RemoveAcpBinding(agent_id);
}

asio::awaitable<Result<AcpLaunchConfirmOutcome>> AcpServerHub::ConfirmSessionLaunchAsync(std::string agent_id,
                                                                                         std::string session_id,
                                                                                         int64_t ownership_token,
                                                                                         CancelToken cancel) {
  (void)agent_id;  // the hub method names the session alone
  std::shared_ptr<RelayClient> connection = connection_.lock();
  if (!connection) co_return ConnectionGone();
  co_return co_await connection->ConfirmSessionLaunchAsync(std::move(session_id), ownership_token, std::move(cancel));
}

AcpPidRecordCallbacks AcpReconnectPidRecords(const AgentPidRecordStore* store, std::string agent_id,
                                             std::string daemon_id, std::string daemon_epoch, const Clock* clock) {
  if (store == nullptr) return AcpPidRecordCallbacks::Default();
  // What the launch wrote, kept from the first read: a failed candidate's
  // clear deletes the record, and the next candidate writes it again.
  struct Known {
    std::mutex mutex;
    std::optional<PidRecordAgent> agent;
  };
  auto known = std::make_shared<Known>();
  AcpPidRecordCallbacks callbacks;
  callbacks.record = [store, known, agent_id, daemon = PidRecordDaemon{.store = store,
                                                                       .daemon_id = std::move(daemon_id),
                                                                       .daemon_epoch = std::move(daemon_epoch),
                                                                       .clock = clock}](pid_t pid) -> Result<void> {
    std::optional<PidRecordAgent> agent;
    {
      std::lock_guard lock(known->mutex);
      if (!known->agent) {
        if (std::optional<AgentPidRecord> record = store->TryRead(agent_id).record) {
          known->agent = PidRecordAgent{.id = record->agent_id,
                                        .kind = record->kind,
                                        .vendor = record->vendor,
                                        .flow_run_id = record->flow_run_id,
                                        .flow_role = record->flow_role};
        }
      }
      agent = known->agent;
    }
    if (!agent) return Error::Make(reason::kInvalidOperation, std::string(kPidRecorderNotWired));
    Result<std::optional<std::string>> written = PersistPidRecordOrThrow(daemon, *agent, pid, std::nullopt);
    if (!written) return written.error();
    return Result<void>();
  };
  callbacks.clear = [store, agent_id] { store->Delete(agent_id); };
  return callbacks;
}

AcpFactoryServices AcpSharedServices(AcpSharedServicesInputs inputs) {
  AcpFactoryServices services;
  services.clock = inputs.clock;
  services.logger = LoggerFactory::Instance().CreateLogger("drav.Runtimes.AcpHostedAgentRuntimeFactory");
  services.seams.worktree_path = [](const RuntimeStartContext& context) {
    return LaunchPipeline::WorktreePathOf(context);
  };
  services.request_interaction = [connection = inputs.connection](
                                     AcpInteractionRequest request,
                                     CancelToken cancel) -> asio::awaitable<Result<AcpInteractionDecision>> {
    std::shared_ptr<ServerConnection> live = connection.lock();
    if (!live) co_return ConnectionGone();
    co_return co_await live->relays().RequestAcpInteractionAsync(std::move(request), std::move(cancel));
  };
  services.notify_auto_approval = [executor = inputs.executor,
                                   connection = inputs.connection](const AcpAutoApprovalNotice& notice) {
    if (std::shared_ptr<ServerConnection> live = connection.lock()) {
      Spawn(executor, "ACP auto-approval notice", live->reports().NotifyAcpAutoApprovalAsync(notice));
    }
  };
  services.activity_hooks = [](const RuntimeStartContext& context) {
    AcpActivityHooks hooks;
    if (std::shared_ptr<AgentActivityClock> clock = context.activity_clock) {
      hooks.advance = [clock] { clock->Advance(); };
      hooks.set_launch_stage = [clock](std::string stage) { clock->SetLaunchStage(std::move(stage)); };
      hooks.set_turn_in_flight = [clock](bool in_flight) { clock->SetTurnInFlight(in_flight); };
    }
    return hooks;
  };
  services.pid_records = [store = inputs.pid_records, daemon_id = inputs.daemon_id, epoch = inputs.daemon_epoch,
                          clock = inputs.clock](const RuntimeStartContext& context) {
    return AcpReconnectPidRecords(store, context.agent_id.value_or(""), daemon_id, epoch, clock);
  };
  return services;
}

AcpTranscriptBinder::AcpTranscriptBinder(asio::any_io_executor executor, std::shared_ptr<AcpServerHub> hub,
                                         const Clock* clock, Logger logger)
    : executor_(std::move(executor)), hub_(std::move(hub)), clock_(clock), logger_(std::move(logger)) {}

void AcpTranscriptBinder::Connect(std::weak_ptr<AgentOrchestrator> orchestrator, IOrchestratorHub* reports) {
  orchestrator_ = std::move(orchestrator);
  reports_ = reports;
}

void AcpTranscriptBinder::Bind(const std::shared_ptr<AgentInstance>& agent,
                               const std::shared_ptr<IAcpTranscriptSource>& source) {
  std::shared_ptr<AgentOrchestrator> orchestrator = orchestrator_.lock();
  if (!orchestrator || agent->IsServerSilent()) {
    SettleUnboundTranscript(*std::make_shared<AgentAcpTranscript>(), *source);
    return;
  }
  // The agent's transcript work ends with its run or with the daemon.
  auto transcript = std::make_shared<AgentAcpTranscript>();
  transcript->Cancel() = CancelSource::LinkedTo(orchestrator->ShutdownToken());
  agent->acp_cts = transcript->Cancel();
  agent->acp_transcript = transcript;

  AcpLaunchBindingContext context;
  context.transcript.executor = executor_;
  context.transcript.clock = clock_;
  context.transcript.hub = hub_;
  context.transcript.make_forwarder = MakeAcpForwarderFactory(executor_, clock_, hub_, logger_);
  context.transcript.logger = logger_;
  context.bind_hub = hub_;
  context.describe_failure = [](const Error& error) { return LaunchPipeline::DescribeLaunchFailure(error); };
  std::weak_ptr<AgentOrchestrator> weak_orchestrator = orchestrator_;
  auto in_table = [weak_orchestrator, weak_agent = std::weak_ptr<AgentInstance>(agent), id = agent->id] {
    std::shared_ptr<AgentOrchestrator> owner = weak_orchestrator.lock();
    std::shared_ptr<AgentInstance> live = weak_agent.lock();
    return owner && live && owner->Find(id) == live;
  };
  // The agent and its transcript state live as long as the binding runs.
  auto bind = [](std::shared_ptr<AgentInstance> agent, std::shared_ptr<AgentAcpTranscript> transcript,
                 asio::awaitable<void> task) -> asio::awaitable<void> {
    co_await std::move(task);
    (void)agent;
    (void)transcript;
  };
  const AcpLaunchAgent launch_agent{.agent = agent.get(), .transcript = transcript.get(), .in_table = in_table};
  std::shared_ptr<IHostedAgentRuntime> runtime = agent->runtime;
  if (runtime && runtime->RequiresSourceClaimBeforeFirstTurn()) {
    EnvelopeLaunchFailure failure;
    failure.in_table = in_table;
    failure.set_failed = [weak_orchestrator, weak_agent = std::weak_ptr<AgentInstance>(agent)] {
      std::shared_ptr<AgentOrchestrator> owner = weak_orchestrator.lock();
      std::shared_ptr<AgentInstance> live = weak_agent.lock();
      if (owner && live) owner->SetAgentStatus(*live, agent_status::kFailed);
    };
    failure.cleanup = [weak_orchestrator, id = agent->id]() -> asio::awaitable<void> {
      if (std::shared_ptr<AgentOrchestrator> owner = weak_orchestrator.lock()) co_await owner->CleanupAgentAsync(id);
    };
    failure.report_launch_failed = [reports = reports_, id = agent->id](std::string reason) -> asio::awaitable<void> {
      if (reports != nullptr) (void)co_await reports->LaunchFailedAsync(LaunchFailed{.agent_id = id, .reason = reason});
    };
    Spawn(executor_, "ACP source claim " + agent->id,
          bind(agent, transcript,
               StartEnvelopeSourcedSessionAsync(std::move(context), launch_agent, source, runtime, agent->vendor,
                                                std::move(failure))));
    return;
  }
  Spawn(executor_, "ACP transcript binding " + agent->id,
        bind(agent, transcript, StartAcpForwardingAsync(std::move(context), launch_agent, source, agent->vendor)));
}

}  // namespace drav
