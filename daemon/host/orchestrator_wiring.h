#pragma once

// The pieces the host gives the agent orchestrator: the consent gate as the
// orchestrator asks it, its status send over the hub, the restart
// coordinator's view of the agents, and the token refresher of the
// profile's stored sign-in.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/base/service_collection.h"
#include "core/base/shared.h"
#include "daemon/hub/hub_credentials.h"
#include "daemon/hub/server_connection.h"
#include "daemon/lifecycle/restart_coordinator.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/orchestrator/reports/model_reports.h"
#include "daemon/permissions/launch_consent_gate.h"

namespace drav {

class LaunchConsentAdapter final : public ILaunchConsent {
 public:
  explicit LaunchConsentAdapter(LaunchConsentGate& gate) : gate_(gate) {}
  boost::asio::awaitable<Result<LaunchConsentDecision>> DecideAsync(std::string agent_id, LaunchConsentRequest request,
                                                                    CancelToken cancel) override;
  LaunchConsentDecision Done(std::string agent_id, LaunchConsentRequest request, std::string source,
                             std::string detail) override;

 private:
  LaunchConsentGate& gate_;
};

// The hub's report calls over the daemon's control hub connection. The
// connection logs the failures of its best-effort reports itself.
class ServerModelReportSink final : public IModelReportSink {
 public:
  explicit ServerModelReportSink(std::shared_ptr<AgentReportClient> reports) : reports_(std::move(reports)) {}

  boost::asio::awaitable<Result<void>> AgentStatusChangedAsync(std::string agent_id, std::string status,
                                                               std::optional<std::string> session_id) override;
  boost::asio::awaitable<Result<void>> ReportAgentResolvedModelAsync(std::string agent_id, std::string model) override;
  boost::asio::awaitable<Result<void>> ReportAgentCommandsAsync(std::string agent_id,
                                                                std::vector<HostedAgentCommand> commands) override;
  boost::asio::awaitable<Result<void>> ReportExplicitReviewerModelResolvedAsync(
      ExplicitReviewerModelResolvedV1 report) override;

 private:
  std::shared_ptr<AgentReportClient> reports_;
};

// The orchestrator's status send through `sink`: a non-failure status of an
// agent whose runtime keeps a reap verdict starts only while that verdict
// allows it; nothing is sent for an agent whose registration was refused.
// The answer is set once the send ended.
class ServerAgentStatusSend final : public IAgentStatusSend {
 public:
  ServerAgentStatusSend(boost::asio::any_io_executor executor, Shared<IModelReportSink> sink, Logger logger)
      : executor_(std::move(executor)), sink_(std::move(sink)), logger_(std::move(logger)) {}
  std::optional<Completion<Done>> TrySend(AgentInstance& agent, std::string status) override;

 private:
  boost::asio::any_io_executor executor_;
  Shared<IModelReportSink> sink_;
  Logger logger_;
};

// The restart coordinator's reading of the orchestrator's agents and
// launches. No evaluation is prepared by this daemon yet.
class OrchestratorRestartWorkload final : public IRestartWorkload {
 public:
  OrchestratorRestartWorkload(const AgentTable& table, const LaunchAdmission& admission)
      : table_(table), admission_(admission) {}
  bool EvaluationPrepared() const override { return false; }
  int32_t LaunchesInAdmission() const override { return admission_.AdmittedLaunches(); }
  // Active agents of a review kind whose turn is in flight.
  int32_t FlowParticipantsMidRound() const override;
  int32_t ActiveCount() const override { return table_.ActiveCount(); }
  // Every active interactive agent has nothing in flight.
  bool InteractiveAgentsAtTurnBoundary() const override;

 private:
  const AgentTable& table_;
  const LaunchAdmission& admission_;
};

// The token refresher when the daemon signs in with the profile's stored
// tokens (`services` holds the credential source and the token store);
// none otherwise.
boost::asio::awaitable<std::shared_ptr<TokenRefreshLoop>> MakeStoredTokenRefresh(
    std::shared_ptr<ServiceCollection> services, std::string profile, const Clock& clock, CancelToken cancel);

// The profile's stored sign-in for the orchestrator's refresh loop. The
// user's subject is read from the hub's negotiated identity, so there is no
// subject of its own to refresh.
class StoredSignInRefresh final : public ISignInRefresh {
 public:
  StoredSignInRefresh(std::shared_ptr<ServiceCollection> services, std::string profile)
      : services_(std::move(services)), profile_(std::move(profile)) {}
  boost::asio::awaitable<std::shared_ptr<TokenRefreshLoop>> StartAsync(CancelToken cancel) override {
    return MakeStoredTokenRefresh(services_, profile_, SystemClock(), std::move(cancel));
  }
  boost::asio::awaitable<void> RefreshUserSubjectAsync(CancelToken) override { co_return; }

 private:
  std::shared_ptr<ServiceCollection> services_;
  std::string profile_;
};

}  // namespace drav
