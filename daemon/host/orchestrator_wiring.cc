#include "daemon/host/orchestrator_wiring.h"

#include <utility>

#include "core/async/spawn.h"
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

LaunchConsentDecision LaunchConsentAdapter::Done(std::string agent_id, LaunchConsentRequest request, std::string source,
                                                 std::string detail) {
  const LaunchConsentOutcome outcome = gate_.Done(agent_id, request, true, std::move(source), std::move(detail));
  return LaunchConsentDecision{.allowed = outcome.allowed, .reason = outcome.detail, .source = outcome.source};
}

asio::awaitable<Result<void>> ServerModelReportSink::AgentStatusChangedAsync(std::string agent_id, std::string status,
                                                                             std::optional<std::string> session_id) {
  co_return co_await reports_->AgentStatusChangedAsync(std::move(agent_id), std::move(status), std::move(session_id));
}

asio::awaitable<Result<void>> ServerModelReportSink::ReportAgentResolvedModelAsync(std::string agent_id,
                                                                                   std::string model) {
  co_await reports_->ReportAgentResolvedModelAsync(std::move(agent_id), std::move(model));
  co_return Result<void>();
}

asio::awaitable<Result<void>> ServerModelReportSink::ReportAgentCommandsAsync(
    std::string agent_id, std::vector<HostedAgentCommand> commands) {
  co_await reports_->ReportAgentCommandsAsync(
      ReportAgentCommandsArgs{.agent_id = std::move(agent_id), .commands = std::move(commands)});
  co_return Result<void>();
}

asio::awaitable<Result<void>> ServerModelReportSink::ReportExplicitReviewerModelResolvedAsync(
    ExplicitReviewerModelResolvedV1 report) {
  co_await reports_->ReportExplicitReviewerModelResolvedAsync(std::move(report));
  co_return Result<void>();
}

std::optional<Completion<Done>> ServerAgentStatusSend::TrySend(AgentInstance& agent, std::string status) {
  StatusSendAgent target{.id = agent.id,
                         .registration_refused = agent.registration_refused,
                         .session_id = agent.session_id,
                         .reap_gate = agent.reap_gate};
  ReportTask sent;
  if (!TrySendAgentStatus(executor_, sink_, target, status, std::nullopt, sent, logger_)) return std::nullopt;
  Completion<Done> ended(executor_);
  if (!sent || sent->IsSet()) {
    ended.TrySet(Done{});
    return ended;
  }
  Spawn(executor_, "status send " + agent.id, [](ReportTask sent, Completion<Done> ended) -> asio::awaitable<void> {
    co_await sent->Wait();
    ended.TrySet(Done{});
  }(std::move(sent), ended));
  return ended;
}

int32_t OrchestratorRestartWorkload::FlowParticipantsMidRound() const {
  int32_t count = 0;
  for (const auto& agent : table_.Agents()) {
    if (agent->kind == LaunchKind::kDefault || !IsActiveStatus(agent->status)) continue;
    if (agent->activity_clock && agent->activity_clock->TurnInFlight()) ++count;
  }
  return count;
}

bool OrchestratorRestartWorkload::InteractiveAgentsAtTurnBoundary() const {
  for (const auto& agent : table_.Agents()) {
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
  auto resolving = std::dynamic_pointer_cast<ResolvingCredentialSource>(
      std::shared_ptr<ICredentialSource>(services->Get<ICredentialSource>()));
  if (!resolving) co_return nullptr;
  Result<std::shared_ptr<ICredentialSource>> chosen = co_await resolving->ChooseAsync(cancel);
  if (!chosen || !std::dynamic_pointer_cast<TokenStoreCredentials>(*chosen)) co_return nullptr;
  auto port = std::make_shared<TokenStoreRefreshPort>(services->Get<TokenStore>(), std::move(profile));
  auto loop = std::make_shared<TokenRefreshLoop>(*port, clock);
  // The refresher reads its port for as long as it lives.
  co_return std::shared_ptr<TokenRefreshLoop>(loop.get(), [loop, port](TokenRefreshLoop*) {});
}

}  // namespace drav
