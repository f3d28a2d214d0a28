#pragma once

// The pieces the host gives the agent orchestrator: the consent gate as the
// orchestrator asks it, the launch pipeline until the real one is connected,
// the restart coordinator's view of the agents, and the token refresher of
// the profile's stored sign-in.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/service_collection.h"
#include "daemon/hub/hub_credentials.h"
#include "daemon/lifecycle/restart_coordinator.h"
#include "daemon/orchestrator/agent_orchestrator.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/permissions/launch_consent_gate.h"

namespace drav {

class LaunchConsentAdapter final : public ILaunchConsent {
 public:
  explicit LaunchConsentAdapter(LaunchConsentGate& gate) : gate_(gate) {}
  boost::asio::awaitable<Result<LaunchConsentDecision>> DecideAsync(std::string agent_id, LaunchConsentRequest request,
                                                                    CancelToken cancel) override;

 private:
  LaunchConsentGate& gate_;
};

// Refuses every admitted launch with kLaunchPipelineUnavailable, told to
// the server as the launch's failure.
class UnavailableLaunchPipeline final : public ILaunchPipeline {
 public:
  static constexpr std::string_view kReason =
      "launch_pipeline_unavailable: this daemon cannot start hosted agents yet";
  explicit UnavailableLaunchPipeline(IOrchestratorHub& hub) : hub_(hub) {}
  boost::asio::awaitable<Result<CommandOutcome>> LaunchAdmittedAsync(LaunchAgentCommand command,
                                                                     LaunchConsentDecision consent, LaunchHold& hold,
                                                                     CancelToken cancel,
                                                                     AgentCallback on_agent) override;

 private:
  IOrchestratorHub& hub_;
};

// The restart coordinator's reading of the orchestrator's agents. No
// evaluation is prepared by this daemon yet.
class OrchestratorRestartWorkload final : public IRestartWorkload {
 public:
  explicit OrchestratorRestartWorkload(const AgentOrchestrator& orchestrator) : orchestrator_(orchestrator) {}
  bool EvaluationPrepared() const override { return false; }
  int32_t LaunchesInAdmission() const override { return orchestrator_.AdmittedLaunches(); }
  // Active agents of a review kind whose turn is in flight.
  int32_t FlowParticipantsMidRound() const override;
  int32_t ActiveCount() const override { return orchestrator_.ActiveCount(); }
  // Every active interactive agent has nothing in flight.
  bool InteractiveAgentsAtTurnBoundary() const override;

 private:
  const AgentOrchestrator& orchestrator_;
};

// The token refresher when the daemon signs in with the profile's stored
// tokens (`services` holds the credential source and the token store);
// none otherwise.
boost::asio::awaitable<std::shared_ptr<TokenRefreshLoop>> MakeStoredTokenRefresh(
    std::shared_ptr<ServiceCollection> services, std::string profile, const Clock& clock, CancelToken cancel);

}  // namespace drav
