#include "daemon/host/orchestrator_hub_adapter.h"

#include <utility>

#include "core/async/spawn.h"
#include "daemon/hub/sequenced_command_processor.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<Result<void>> OrchestratorHubAdapter::LaunchFailedAsync(LaunchFailed report) {
  co_return co_await connection_->LaunchFailedAsync(std::move(report.agent_id), std::move(report.reason));
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::AgentStatusChangedAsync(AgentStatusChanged report) {
  co_return co_await connection_->AgentStatusChangedAsync(std::move(report.agent_id), std::move(report.status),
                                                          std::move(report.session_id));
}

asio::awaitable<Result<EndAgentSessionResult>> OrchestratorHubAdapter::EndAgentSessionAsync(std::string agent_id) {
  std::string reason = end_reason_ ? end_reason_(agent_id) : std::string("agent_exited");
  co_return co_await connection_->EndAgentSessionAsync(std::move(agent_id), std::move(reason));
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::AgentUnregisteredAsync(AgentUnregistered report) {
  co_return co_await connection_->AgentUnregisteredAsync(std::move(report.agent_id), std::move(report.stop_reason),
                                                         report.worktree_removed);
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::DaemonStatusReportAsync(DaemonStatusReport report) {
  connection_->DaemonStatusReportAsync(report);
  co_return Result<void>();
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::ShutdownReportAsync(ShutdownReport report) {
  co_await connection_->SendShutdownReportAsync(std::move(report));
  co_return Result<void>();
}

void OrchestratorHubAdapter::EnqueueRunStopped(const std::string& agent_id, AgentRunStopped event) {
  connection_->AppendAgentRunEventAsync(agent_id, std::move(event));
}

void OrchestratorHubAdapter::RemoveAcpSessionBinding(const std::string& agent_id) {
  connection_->RemoveAcpBinding(agent_id);
}

asio::awaitable<Result<AgentRegisteredResponse>> OrchestratorHubAdapter::AgentRegisteredAsync(
    AgentRegistered registration) {
  co_return co_await connection_->AgentRegisteredAsync(std::move(registration));
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::SendTerminalDimensionsAsync(std::string agent_id,
                                                                                 int32_t columns, int32_t rows) {
  co_return co_await connection_->SendTerminalDimensionsAsync(std::move(agent_id), columns, rows);
}

asio::awaitable<void> OrchestratorHubAdapter::ReportAgentCommandsAsync(ReportAgentCommandsArgs args) {
  co_await connection_->ReportAgentCommandsAsync(std::move(args));
}

void OrchestratorHubAdapter::EnqueueRunEvent(std::string agent_id, AgentRunEvent event) {
  connection_->AppendAgentRunEventAsync(std::move(agent_id), std::move(event));
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::ReportAgentTerminalDialogAsync(
    std::string agent_id, std::optional<TerminalDialogDto> dialog) {
  co_await connection_->ReportAgentTerminalDialogAsync(
      ReportAgentTerminalDialogArgs{.agent_id = std::move(agent_id), .dialog = std::move(dialog)});
  co_return Result<void>();
}

asio::awaitable<Result<AgentRegisteredResponse>> AgentRegistrationHubAdapter::AgentRegisteredAsync(
    AgentRegistered registration) {
  co_return co_await connection_->AgentRegisteredAsync(std::move(registration));
}

asio::awaitable<Result<void>> AgentRegistrationHubAdapter::SendTerminalDimensionsAsync(std::string agent_id,
                                                                                      int32_t cols, int32_t rows,
                                                                                      CancelToken cancel) {
  co_return co_await connection_->SendTerminalDimensionsAsync(std::move(agent_id), cols, rows, std::move(cancel));
}

std::function<std::shared_ptr<ICommandLane>(CommandLaneHooks)> MakeServerCommandLane(
    asio::any_io_executor executor, std::weak_ptr<ServerConnection> connection, const Clock& clock) {
  return [executor, connection, &clock](CommandLaneHooks hooks) -> std::shared_ptr<ICommandLane> {
    return std::make_shared<SequencedCommandProcessor>(
        executor, SequencedProcessorOptions{.epoch = std::move(hooks.epoch),
                                            .liveness = std::move(hooks.liveness),
                                            .send_ack =
                                                [connection](const CommandAck& ack) {
                                                  if (auto hub = connection.lock()) hub->CommandAckAsync(ack);
                                                },
                                            .send_rejection =
                                                [connection](const CommandRejected& rejection) {
                                                  if (auto hub = connection.lock()) hub->CommandRejectedAsync(rejection);
                                                },
                                            .stop_target_known = std::move(hooks.stop_target_known),
                                            .clock = &clock});
  };
}

void BindOrchestratorToHub(asio::any_io_executor executor, ServerConnection& connection, AgentOrchestrator& orchestrator,
                           AgentProcessRecovery* recovery) {
  AgentOrchestrator* o = &orchestrator;
  connection.OnLaunchAgent([o](LaunchAgentCommand command) { return o->HandleLaunchAgent(std::move(command)); });
  connection.OnStopAgent([o](std::string agent_id) { return o->HandleUnsequencedStopAgent(std::move(agent_id)); });
  connection.OnStopAgentV2([o](StopAgentV2 command) { return o->HandleStopAgentV2(std::move(command)); });
  connection.OnAckProcessedPrefix(
      [o](const AckProcessedPrefix& prefix) { o->HandleAckProcessedPrefix(prefix.epoch, prefix.up_to_seq); });
  connection.OnAckResolvedCandidates(
      [o](const AckResolvedCandidates& acked) { o->HandleAckResolvedCandidates(acked.entries); });
  connection.OnRequestStatusReport([o]() { return o->SendDaemonStatusReportOnceAsync(std::nullopt); });
  connection.OnRequestStatusReport2(
      [o](StatusReportRequest request) { return o->SendDaemonStatusReportOnceAsync(std::move(request.nonce)); });
  // No session end or live shutdown report for a session its person
  // disabled.
  connection.SetRanDisabledSession([o](std::string_view agent_id, std::optional<std::string_view> session_id) {
    return o->RanDisabledSession(agent_id, session_id);
  });

  RegistrationProviders& providers = connection.providers();
  providers.live_agent_ids = [o] { return o->LiveAgentIds(); };
  providers.live_agents = [o] { return o->BuildLiveAgents(); };
  providers.recovery_snapshot = [o] { return o->TakeRecoverySnapshot(); };
  providers.startup_reap_complete = [o] { return o->ComputeStartupReapComplete(); };
  providers.active_count = [o] {
    const auto [version, count] = o->ActiveCountSnapshot();
    return ActiveCountReading{.count = count, .version = version};
  };
  providers.quarantined = [o] { return o->QuarantineSnapshot(); };
  providers.epoch = [o] { return std::optional<std::string>(o->Epoch()); };
  providers.highest_accepted_seq = [o]() -> std::optional<int64_t> {
    if (auto lane = o->Processor()) return lane->HighestAcceptedSeq();
    return std::nullopt;
  };
  providers.last_processed_seq = [o]() -> std::optional<int64_t> {
    if (auto lane = o->Processor()) return lane->LastProcessedSeq();
    return std::nullopt;
  };
  if (recovery) {
    providers.resolved_startup_candidates = [recovery] { return recovery->Ledger().Snapshot(); };
    providers.highest_resolution_generation = [recovery]() -> std::optional<int64_t> {
      return recovery->Ledger().HighestResolutionGeneration();
    };
    providers.unresolved_startup_candidates = [recovery] { return recovery->Reaper().BlockedCandidates(); };
    providers.startup_discovery = [recovery]() -> std::optional<StartupDiscovery> {
      return recovery->Reaper().CurrentDiscovery();
    };
  }
  providers.re_register_agents = [o] { return o->ReRegisterAgentsAsync(); };
  // The report after a registration is not awaited by the registration.
  providers.post_registration = [o, executor] {
    Spawn(executor, "status report after registration", o->SendDaemonStatusReportOnceAsync(std::nullopt));
  };
}

}  // namespace drav
