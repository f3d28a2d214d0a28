#include "daemon/host/orchestrator_hub_adapter.h"

#include <utility>

#include "core/async/spawn.h"
#include "daemon/hub/sequenced_command_processor.h"

namespace drav {

namespace asio = boost::asio;

std::string OrchestratorEndReasons::EndReasonOf(const std::string& agent_id) const {
  std::shared_ptr<const AgentTable> agents = agents_.lock();
  std::shared_ptr<AgentInstance> agent = agents ? agents->Find(agent_id) : nullptr;
  return agent ? agent->pending_end_reason : std::string("agent_exited");
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::LaunchFailedAsync(LaunchFailed report) {
  co_return co_await connection_->reports().LaunchFailedAsync(std::move(report.agent_id), std::move(report.reason));
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::AgentStatusChangedAsync(AgentStatusChanged report) {
  co_return co_await connection_->reports().AgentStatusChangedAsync(
      std::move(report.agent_id), std::move(report.status), std::move(report.session_id));
}

asio::awaitable<Result<EndAgentSessionResult>> OrchestratorHubAdapter::EndAgentSessionAsync(std::string agent_id) {
  std::string reason = end_reasons_.EndReasonOf(agent_id);
  co_return co_await connection_->reports().EndAgentSessionAsync(std::move(agent_id), std::move(reason));
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::AgentUnregisteredAsync(AgentUnregistered report) {
  co_return co_await connection_->reports().AgentUnregisteredAsync(
      std::move(report.agent_id), std::move(report.stop_reason), report.worktree_removed);
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::DaemonStatusReportAsync(DaemonStatusReport report) {
  connection_->calls().DaemonStatusReportAsync(report);
  co_return Result<void>();
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::ShutdownReportAsync(ShutdownReport report) {
  co_await connection_->reports().SendShutdownReportAsync(std::move(report));
  co_return Result<void>();
}

void OrchestratorHubAdapter::EnqueueRunStopped(const std::string& agent_id, AgentRunStopped event) {
  connection_->reports().AppendAgentRunEventAsync(agent_id, std::move(event));
}

void OrchestratorHubAdapter::EnqueueRunHeartbeat(const std::string& agent_id, AgentRunHeartbeat event) {
  EnqueueRunEvent(agent_id, std::move(event));
}

void OrchestratorHubAdapter::EnqueuePolicySnapshot(const std::string& agent_id, PolicySnapshotUploadV1 upload) {
  EnqueueRunEvent(agent_id, std::move(upload));
}

void OrchestratorHubAdapter::RemoveAcpSessionBinding(const std::string& agent_id) {
  connection_->relays().RemoveAcpBinding(agent_id);
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::SendInputAckedAsync(std::string agent_id,
                                                                          json::Guid dispatch_id) {
  co_await connection_->reports().SendInputAckedAsync(std::move(agent_id), dispatch_id);
  co_return Result<void>();
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::SendInputRejectedAsync(std::string agent_id, std::string reason,
                                                                             json::Guid dispatch_id) {
  co_await connection_->reports().SendInputRejectedAsync(std::move(agent_id), std::move(reason), dispatch_id);
  co_return Result<void>();
}

asio::awaitable<ParkAnswer> OrchestratorHubAdapter::ReportParticipantParkedAsync(std::string agent_id,
                                                                                 std::string session_id,
                                                                                 std::string reason,
                                                                                 CancelToken cancel) {
  co_return co_await connection_->reports().ReportParticipantParkedAsync(std::move(agent_id), std::move(session_id),
                                                                         std::move(reason), std::move(cancel));
}

asio::awaitable<Result<AgentRegisteredResponse>> OrchestratorHubAdapter::AgentRegisteredAsync(
    AgentRegistered registration) {
  co_return co_await connection_->reports().AgentRegisteredAsync(std::move(registration));
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::SendTerminalDimensionsAsync(std::string agent_id, int32_t columns,
                                                                                  int32_t rows) {
  co_return co_await connection_->reports().SendTerminalDimensionsAsync(std::move(agent_id), columns, rows);
}

asio::awaitable<void> OrchestratorHubAdapter::ReportAgentCommandsAsync(ReportAgentCommandsArgs args) {
  co_await connection_->reports().ReportAgentCommandsAsync(std::move(args));
}

void OrchestratorHubAdapter::EnqueueRunEvent(std::string agent_id, AgentRunEvent event) {
  connection_->reports().AppendAgentRunEventAsync(std::move(agent_id), std::move(event));
}

asio::awaitable<Result<void>> OrchestratorHubAdapter::ReportAgentTerminalDialogAsync(
    std::string agent_id, std::optional<TerminalDialogDto> dialog) {
  co_await connection_->reports().ReportAgentTerminalDialogAsync(
      ReportAgentTerminalDialogArgs{.agent_id = std::move(agent_id), .dialog = std::move(dialog)});
  co_return Result<void>();
}

asio::awaitable<Result<AgentRegisteredResponse>> AgentRegistrationHubAdapter::AgentRegisteredAsync(
    AgentRegistered registration) {
  co_return co_await reports_->AgentRegisteredAsync(std::move(registration));
}

asio::awaitable<Result<void>> AgentRegistrationHubAdapter::SendTerminalDimensionsAsync(std::string agent_id,
                                                                                       int32_t cols, int32_t rows,
                                                                                       CancelToken cancel) {
  co_return co_await reports_->SendTerminalDimensionsAsync(std::move(agent_id), cols, rows, std::move(cancel));
}

void HubRunStartedQueue::EnqueueRunStarted(const std::string& agent_id, AgentRunStarted event) {
  if (auto connection = connection_.lock())
    connection->reports().agent_run_events().Enqueue(agent_id, std::move(event));
}

asio::awaitable<Result<void>> StoredRunRepositories::RememberAsync(std::string repo_path) {
  Result<bool> added = co_await store_.AddAsync(std::move(repo_path));
  if (!added) co_return added.error();
  std::shared_ptr<ServerConnection> connection = connection_.lock();
  if (!connection) co_return Result<void>();
  co_return co_await connection->repo_paths().UpdateRepoPathsAsync();
}

namespace {

// The orchestrator's readings of its agents, and the answers sent over the
// connection while it lives.
class ServerCommandLanePeer final : public ICommandLanePeer {
 public:
  ServerCommandLanePeer(const AgentOrchestrator& agents, std::weak_ptr<ServerConnection> connection)
      : agents_(agents), connection_(std::move(connection)) {}

  std::optional<AgentLiveness> Liveness(const std::string& agent_id) override {
    return agents_.Readings().ReadLiveness(agent_id);
  }
  bool StopTargetKnown(const std::string& agent_id) override { return agents_.Records().IsKnownStopTarget(agent_id); }
  void SendAck(const CommandAck& ack) override {
    if (auto hub = connection_.lock()) hub->calls().CommandAckAsync(ack);
  }
  void SendRejection(const CommandRejected& rejection) override {
    if (auto hub = connection_.lock()) hub->calls().CommandRejectedAsync(rejection);
  }

 private:
  const AgentOrchestrator& agents_;
  std::weak_ptr<ServerConnection> connection_;
};

}  // namespace

std::shared_ptr<ICommandLane> ServerCommandLanes::MakeLane(std::string epoch, const AgentOrchestrator& agents) {
  return std::make_shared<SequencedCommandProcessor>(
      executor_, SequencedProcessorOptions{.epoch = std::move(epoch), .clock = clock_},
      MakeShared<ServerCommandLanePeer>(agents, connection_));
}

namespace {

// The orchestrator's side of the server's agent commands.
class OrchestratorAgentCommands final : public IServerAgentCommands {
 public:
  OrchestratorAgentCommands(AgentOrchestrator& orchestrator, LaunchDispatch& launches)
      : orchestrator_(orchestrator), launches_(launches) {}

  asio::awaitable<void> LaunchAgentAsync(LaunchAgentCommand command) override {
    return launches_.HandleLaunchAgent(std::move(command));
  }
  asio::awaitable<void> StopAgentAsync(std::string agent_id) override {
    return orchestrator_.Stops().HandleUnsequencedStopAgent(std::move(agent_id));
  }
  asio::awaitable<void> StopAgentV2Async(StopAgentV2 command) override {
    return orchestrator_.Stops().HandleStopAgentV2(std::move(command));
  }
  void OnAckProcessedPrefix(const AckProcessedPrefix& prefix) override {
    orchestrator_.Lane().AckPrefix(prefix.epoch, prefix.up_to_seq);
  }
  void OnAckResolvedCandidates(const AckResolvedCandidates& candidates) override {
    orchestrator_.Records().AckResolvedCandidates(candidates.entries);
  }
  asio::awaitable<void> StatusReportAsync(std::optional<std::string> nonce) override {
    return orchestrator_.StatusReport().SendDaemonStatusReportOnceAsync(std::move(nonce));
  }

 private:
  AgentOrchestrator& orchestrator_;
  LaunchDispatch& launches_;
};

}  // namespace

void BindOrchestratorToHub(ServerConnection& connection, AgentOrchestrator& orchestrator, LaunchDispatch& launches) {
  connection.SubscribeAgentCommands(MakeShared<OrchestratorAgentCommands>(orchestrator, launches));
}

std::optional<AccountsSnapshotDto> HostedAgentRegistrationSource::Accounts() {
  std::shared_ptr<const AccountsSnapshotDto> current = accounts_.Current();
  if (!current) return std::nullopt;
  return *current;
}

std::optional<ActiveCountReading> HostedAgentRegistrationSource::ActiveCount() {
  const auto [version, count] = readings_.ActiveCountSnapshot();
  return ActiveCountReading{.count = count, .version = version};
}

std::optional<std::vector<ResolvedStartupCandidate>> HostedAgentRegistrationSource::ResolvedStartupCandidates() {
  if (auto recovery = readings_.Recovery()) return recovery->get().Ledger().Snapshot();
  return std::nullopt;
}

std::optional<std::vector<UnresolvedStartupCandidate>> HostedAgentRegistrationSource::UnresolvedStartupCandidates() {
  if (auto recovery = readings_.Recovery()) return recovery->get().Reaper().BlockedCandidates();
  return std::nullopt;
}

std::optional<StartupDiscovery> HostedAgentRegistrationSource::CurrentStartupDiscovery() {
  if (auto recovery = readings_.Recovery()) return recovery->get().Reaper().CurrentDiscovery();
  return std::nullopt;
}

std::optional<int64_t> HostedAgentRegistrationSource::HighestAcceptedSeq() {
  if (auto lane = readings_.Processor()) return lane->HighestAcceptedSeq();
  return std::nullopt;
}

std::optional<int64_t> HostedAgentRegistrationSource::LastProcessedSeq() {
  if (auto lane = readings_.Processor()) return lane->LastProcessedSeq();
  return std::nullopt;
}

std::optional<int64_t> HostedAgentRegistrationSource::HighestResolutionGeneration() {
  if (auto recovery = readings_.Recovery()) return recovery->get().Ledger().HighestResolutionGeneration();
  return std::nullopt;
}

}  // namespace drav
