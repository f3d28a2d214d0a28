#pragma once

// The orchestrator's hub calls over the daemon's control hub connection,
// and the subscription of the orchestrator to the connection's commands and
// registration providers.

#include <memory>
#include <string>

#include "core/repo/repo_path_store.h"
#include "daemon/accounts/accounts_publisher.h"
#include "daemon/hub/server_connection.h"
#include "daemon/orchestrator/launch/launch_dispatch.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/orchestrator/reports/agent_registration.h"
#include "daemon/orchestrator/reports/hosted_agent_readings.h"
#include "daemon/orchestrator/screen_notes.h"

namespace drav {

// The reason EndAgentSession carries for an agent.
class IAgentEndReasons {
 public:
  virtual ~IAgentEndReasons() = default;
  virtual std::string EndReasonOf(const std::string& agent_id) const = 0;
};

// The orchestrator's: an agent's pending end reason in its table,
// "agent_exited" for one the table does not hold (or once it is gone).
class OrchestratorEndReasons final : public IAgentEndReasons {
 public:
  explicit OrchestratorEndReasons(std::weak_ptr<const AgentTable> agents) : agents_(std::move(agents)) {}
  std::string EndReasonOf(const std::string& agent_id) const override;

 private:
  std::weak_ptr<const AgentTable> agents_;
};

class OrchestratorHubAdapter final : public IOrchestratorHub, public IOrchestratorLink, public ITerminalDialogReportSink {
 public:
  // `end_reasons` outlives the adapter.
  OrchestratorHubAdapter(std::shared_ptr<ServerConnection> connection, const IAgentEndReasons& end_reasons)
      : connection_(std::move(connection)), end_reasons_(end_reasons) {}

  const IAgentEndReasons& EndReasons() const { return end_reasons_; }

  boost::asio::awaitable<Result<void>> LaunchFailedAsync(LaunchFailed report) override;
  boost::asio::awaitable<Result<void>> AgentStatusChangedAsync(AgentStatusChanged report) override;
  boost::asio::awaitable<Result<EndAgentSessionResult>> EndAgentSessionAsync(std::string agent_id) override;
  boost::asio::awaitable<Result<void>> AgentUnregisteredAsync(AgentUnregistered report) override;
  // The report is a one-way send: done once handed to the hub.
  boost::asio::awaitable<Result<void>> DaemonStatusReportAsync(DaemonStatusReport report) override;
  boost::asio::awaitable<Result<void>> ShutdownReportAsync(ShutdownReport report) override;
  void EnqueueRunStopped(const std::string& agent_id, AgentRunStopped event) override;
  void EnqueueRunHeartbeat(const std::string& agent_id, AgentRunHeartbeat event) override;
  void EnqueuePolicySnapshot(const std::string& agent_id, PolicySnapshotUploadV1 upload) override;
  void RemoveAcpSessionBinding(const std::string& agent_id) override;
  // The acknowledgement and rejection are sent best effort (the hub logs
  // its own failure).
  boost::asio::awaitable<Result<void>> SendInputAckedAsync(std::string agent_id, json::Guid dispatch_id) override;
  boost::asio::awaitable<Result<void>> SendInputRejectedAsync(std::string agent_id, std::string reason,
                                                              json::Guid dispatch_id) override;
  boost::asio::awaitable<ParkAnswer> ReportParticipantParkedAsync(std::string agent_id, std::string session_id,
                                                                  std::string reason, CancelToken cancel) override;

  boost::asio::awaitable<Result<AgentRegisteredResponse>> AgentRegisteredAsync(AgentRegistered registration) override;
  boost::asio::awaitable<Result<void>> SendTerminalDimensionsAsync(std::string agent_id, int32_t columns,
                                                                   int32_t rows) override;
  boost::asio::awaitable<void> ReportAgentCommandsAsync(ReportAgentCommandsArgs args) override;
  void EnqueueRunEvent(std::string agent_id, AgentRunEvent event) override;
  // Best effort: the hub logs its own failure.
  boost::asio::awaitable<Result<void>> ReportAgentTerminalDialogAsync(std::string agent_id,
                                                                      std::optional<TerminalDialogDto> dialog) override;

 private:
  std::shared_ptr<ServerConnection> connection_;
  const IAgentEndReasons& end_reasons_;
};

// The launch pipeline's registration calls over the same connection.
class AgentRegistrationHubAdapter final : public IAgentRegistrationHub {
 public:
  explicit AgentRegistrationHubAdapter(std::shared_ptr<AgentReportClient> reports) : reports_(std::move(reports)) {}

  boost::asio::awaitable<Result<AgentRegisteredResponse>> AgentRegisteredAsync(AgentRegistered registration) override;
  boost::asio::awaitable<Result<void>> SendTerminalDimensionsAsync(std::string agent_id, int32_t cols, int32_t rows,
                                                                   CancelToken cancel) override;

 private:
  std::shared_ptr<AgentReportClient> reports_;
};

// A registered run's start goes to the hub's agent-run event queue while
// the connection lives.
class HubRunStartedQueue final : public IRunStartedQueue {
 public:
  explicit HubRunStartedQueue(std::weak_ptr<ServerConnection> connection) : connection_(std::move(connection)) {}
  void EnqueueRunStarted(const std::string& agent_id, AgentRunStarted event) override;

 private:
  std::weak_ptr<ServerConnection> connection_;
};

// A run's repository is added to the daemon's repository list ("repos.json")
// and the list is advertised to the server again.
class StoredRunRepositories final : public IRunRepositories {
 public:
  StoredRunRepositories(ConfigRoot root, const Clock& clock, Logger logger, std::weak_ptr<ServerConnection> connection)
      : store_(std::move(root), clock, std::move(logger)), connection_(std::move(connection)) {}
  boost::asio::awaitable<Result<void>> RememberAsync(std::string repo_path) override;

 private:
  RepoPathStore store_;
  std::weak_ptr<ServerConnection> connection_;
};

// The command lane the orchestrator publishes: the hub's sequenced command
// processor, answering over `connection` while it lives.
class ServerCommandLanes final : public ICommandLaneFactory {
 public:
  ServerCommandLanes(boost::asio::any_io_executor executor, std::weak_ptr<ServerConnection> connection,
                     const Clock& clock = SystemClock())
      : executor_(std::move(executor)), connection_(std::move(connection)), clock_(clock) {}
  std::shared_ptr<ICommandLane> MakeLane(std::string epoch, const AgentOrchestrator& agents) override;

 private:
  boost::asio::any_io_executor executor_;
  std::weak_ptr<ServerConnection> connection_;
  const Clock& clock_;
};

// The answers to the registration's questions about the hosted agents
// (`readings`', the start-up candidates' from its process recovery), and to
// which agents ran a session their person disabled; the re-registration
// and the status report after a registration are the registration
// followers' (the orchestrator, once built). The accounts are the snapshot
// last published into `accounts`. All three outlive the source.
class HostedAgentRegistrationSource : public IRegistrationSource, public IDisabledSessionCheck {
 public:
  HostedAgentRegistrationSource(const IAccountsSnapshotSource& accounts, const HostedAgentReadings& readings,
                                RegistrationFollowers& followers)
      : accounts_(accounts), readings_(readings), followers_(followers) {}

  std::optional<RecoverySnapshot> TakeRecoverySnapshot() override { return readings_.TakeRecoverySnapshot(); }
  std::optional<std::vector<std::string>> LiveAgentIds() override { return readings_.LiveAgentIds(); }
  std::optional<std::vector<LiveAgentInfo>> LiveAgents() override { return readings_.BuildLiveAgents(); }
  std::optional<std::vector<ResumingAgentClaim>> ResumingAgents() override { return std::nullopt; }
  std::optional<bool> StartupReapComplete() override { return readings_.ComputeStartupReapComplete(); }
  std::optional<ActiveCountReading> ActiveCount() override;
  std::optional<std::vector<ResolvedStartupCandidate>> ResolvedStartupCandidates() override;
  std::optional<std::vector<UnresolvedStartupCandidate>> UnresolvedStartupCandidates() override;
  std::optional<StartupDiscovery> CurrentStartupDiscovery() override;
  std::optional<std::vector<QuarantinedAgentInfo>> Quarantined() override { return readings_.QuarantineSnapshot(); }
  std::optional<std::string> Epoch() override { return readings_.Epoch(); }
  std::optional<int64_t> HighestAcceptedSeq() override;
  std::optional<int64_t> LastProcessedSeq() override;
  std::optional<int64_t> HighestResolutionGeneration() override;
  // The accounts' current snapshot; none before the first.
  std::optional<AccountsSnapshotDto> Accounts() override;
  boost::asio::awaitable<void> ReRegisterAgentsAsync() override { return followers_.ReRegisterAgentsAsync(); }
  // The status report after a registration is not awaited by it.
  void AfterRegistration() override { followers_.AfterRegistration(); }

  // No session end or live shutdown report for a session its person
  // disabled.
  bool RanDisabledSession(std::string_view agent_id, std::optional<std::string_view> session_id) const override {
    return readings_.RanDisabledSession(agent_id, session_id);
  }

 private:
  const IAccountsSnapshotSource& accounts_;
  const HostedAgentReadings& readings_;
  RegistrationFollowers& followers_;
};

// Subscribes `orchestrator` to the connection's stops, prefix and candidate
// acknowledgements and status requests, and `launches` to its launches.
// Call before the connection starts; both must outlive the connection's
// handlers.
void BindOrchestratorToHub(ServerConnection& connection, AgentOrchestrator& orchestrator, LaunchDispatch& launches);

}  // namespace drav
