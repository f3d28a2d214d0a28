#include "daemon/host/permission_bridge_wiring.h"

#include <stdexcept>

namespace drav {

std::optional<AttributedAgent> OrchestratorPermissionHooks::AttributePermission(const PermissionAttribution& request) {
  const std::shared_ptr<AgentOrchestrator> live = orchestrator_.lock();
  return live ? live->Hooks().HandleAttributePermission(request) : std::nullopt;
}

void OrchestratorPermissionHooks::OnInputWait(const std::string& agent_id, bool waiting, bool from_subagent) {
  if (const std::shared_ptr<AgentOrchestrator> live = orchestrator_.lock()) {
    live->Hooks().HandleInputWait(agent_id, waiting, from_subagent);
  }
}

void OrchestratorPermissionHooks::OnSessionStart(const std::string& agent_id) {
  if (const std::shared_ptr<AgentOrchestrator> live = orchestrator_.lock()) live->Hooks().HandleSessionStart(agent_id);
}

void OrchestratorPermissionHooks::OnToolSettled(const std::string& agent_id, const ToolSettledNotice& notice) {
  if (const std::shared_ptr<AgentOrchestrator> live = orchestrator_.lock())
    live->Hooks().HandleToolSettled(agent_id, notice);
}

void OrchestratorPermissionHooks::OnSubagent(const std::string& agent_id, const std::string& subagent_id, bool live,
                                             int64_t sent_at_ms) {
  if (const std::shared_ptr<AgentOrchestrator> orchestrator = orchestrator_.lock()) {
    orchestrator->Hooks().HandleSubagent(agent_id, subagent_id, live, sent_at_ms);
  }
}

namespace {

Error NoConnection() { return Error::Make(ErrorReason::kInvalidOperation, "the server connection is gone"); }

RespondOutcome NoConnectionOutcome() {
  return RespondOutcome{.kind = RespondOutcomeKind::kFailed, .error = NoConnection().message};
}

}  // namespace

boost::asio::awaitable<Result<std::string>> HubPermissionRequestServer::BeginPermissionRequestAsync(
    std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
    std::optional<json::JsonElement> suggestions, CancelToken cancel, std::function<bool()> abandoned) {
  const std::shared_ptr<ServerConnection> connection = connection_.lock();
  if (!connection) co_return NoConnection();
  co_return co_await connection->relays().BeginPermissionRequestAsync(std::move(session_id), std::move(tool_name),
                                                                      std::move(tool_input), std::move(suggestions),
                                                                      std::move(cancel), std::move(abandoned));
}

boost::asio::awaitable<Result<PermissionDecision>> HubPermissionRequestServer::AwaitDecisionAsync(
    std::string server_request_id, CancelToken cancel) {
  const std::shared_ptr<ServerConnection> connection = connection_.lock();
  if (!connection) co_return NoConnection();
  co_return co_await connection->relays().pending_permissions().AwaitDecisionAsync(std::move(server_request_id),
                                                                                   std::move(cancel));
}

boost::asio::awaitable<Result<PermissionDecision>> HubPermissionRequestServer::RequestPermissionAsync(
    std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
    std::optional<json::JsonElement> suggestions, CancelToken cancel) {
  const std::shared_ptr<ServerConnection> connection = connection_.lock();
  if (!connection) co_return NoConnection();
  co_return co_await connection->relays().RequestPermissionAsync(
      std::move(session_id), std::move(tool_name), std::move(tool_input), std::move(suggestions), std::move(cancel));
}

boost::asio::awaitable<RespondOutcome> HubPermissionRequestServer::RespondToPermissionAsync(
    std::string session_id, std::string server_request_id, PermissionDecision decision) {
  const std::shared_ptr<ServerConnection> connection = connection_.lock();
  if (!connection) co_return NoConnectionOutcome();
  co_return co_await connection->relays().RespondToPermissionAsync(std::move(session_id), std::move(server_request_id),
                                                                   std::move(decision));
}

boost::asio::awaitable<RespondOutcome> HubPermissionRequestServer::SettleAsync(std::string session_id,
                                                                               std::string server_request_id,
                                                                               PermissionDecision decision,
                                                                               std::string settled_by) {
  const std::shared_ptr<ServerConnection> connection = connection_.lock();
  if (!connection) co_return NoConnectionOutcome();
  co_return co_await connection->relays().SettleAsync(std::move(session_id), std::move(server_request_id),
                                                      std::move(decision), std::move(settled_by));
}

void HubPolicyDecisionEvents::Enqueue(const std::string& agent_id, PolicyDecisionEventV1 event) {
  if (const std::shared_ptr<ServerConnection> connection = connection_.lock()) {
    connection->reports().agent_run_events().Enqueue(agent_id, std::move(event));
  }
}

boost::asio::awaitable<void> PermissionBridgeService::StartAsync(CancelToken stopping) {
  Result<void> started = co_await bridge_->StartAsync(*hooks_, stopping);
  if (!started) {
    const std::string reason = started.error().message;
    throw std::runtime_error(reason);
  }
}

boost::asio::awaitable<void> PermissionBridgeService::StopAsync() { co_await bridge_->DisposeAsync(); }

}  // namespace drav
