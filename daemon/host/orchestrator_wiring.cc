#include "daemon/host/orchestrator_wiring.h"

#include <utility>

#include "core/auth/credential_sources.h"
#include "daemon/orchestrator/agent_activity_clock.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<Result<LaunchConsentDecision>> LaunchConsentAdapter::DecideAsync(std::string agent_id,
                                                                                LaunchConsentRequest request,
                                                                                CancelToken cancel) {
  Result<LaunchConsentOutcome> outcome = co_await gate_.DecideAsync(std::move(agent_id), std::move(request), cancel);
  if (!outcome) co_return outcome.error();
  co_return LaunchConsentDecision{.allowed = outcome->allowed, .reason = outcome->detail, .source = outcome->source};
}

asio::awaitable<Result<CommandOutcome>> UnavailableLaunchPipeline::LaunchAdmittedAsync(LaunchAgentCommand command,
                                                                                      LaunchConsentDecision, LaunchHold&,
                                                                                      CancelToken, AgentCallback) {
  const std::string agent_id = command.agent_id.value_or("");
  (void)co_await hub_.LaunchFailedAsync(LaunchFailed{.agent_id = agent_id, .reason = std::string(kReason)});
  co_return CommandOutcome{.kind = CommandOutcomeKind::kLaunchRejected,
                           .agent_id = agent_id,
                           .reject_reason = CommandRejectedReason::kSemantic};
}

int32_t OrchestratorRestartWorkload::FlowParticipantsMidRound() const {
  int32_t count = 0;
  for (const auto& agent : orchestrator_.Agents()) {
    if (agent->kind == LaunchKind::kDefault || !IsActiveStatus(agent->status)) continue;
    if (agent->activity_clock && agent->activity_clock->TurnInFlight()) ++count;
  }
  return count;
}

bool OrchestratorRestartWorkload::InteractiveAgentsAtTurnBoundary() const {
  for (const auto& agent : orchestrator_.Agents()) {
    if (agent->kind != LaunchKind::kDefault || !IsActiveStatus(agent->status)) continue;
    if (agent->activity_clock && !agent->activity_clock->NothingInFlight()) return false;
  }
  return true;
}

asio::awaitable<std::shared_ptr<TokenRefreshLoop>> MakeStoredTokenRefresh(std::shared_ptr<ServiceCollection> services,
                                                                          std::string profile, const Clock& clock,
                                                                          CancelToken cancel) {
  if (!services || !services->Contains<ICredentialSource>() || !services->Contains<TokenStore>()) co_return nullptr;
  // Only a daemon that signs in with the profile's stored tokens has a
  // token to refresh.
  auto resolving = std::dynamic_pointer_cast<ResolvingCredentialSource>(services->Get<ICredentialSource>());
  if (!resolving) co_return nullptr;
  Result<std::shared_ptr<ICredentialSource>> chosen = co_await resolving->ChooseAsync(cancel);
  if (!chosen || !std::dynamic_pointer_cast<TokenStoreCredentials>(*chosen)) co_return nullptr;
  auto port = std::make_shared<TokenStoreRefreshPort>(services->Get<TokenStore>(), std::move(profile));
  auto loop = std::make_shared<TokenRefreshLoop>(*port, clock);
  // The refresher reads its port for as long as it lives.
  co_return std::shared_ptr<TokenRefreshLoop>(loop.get(), [loop, port](TokenRefreshLoop*) {});
}

}  // namespace drav
