#include "daemon/host/permission_bridge_wiring.h"

#include <stdexcept>

namespace drav {

std::optional<AttributedAgent> OrchestratorPermissionHooks::AttributePermission(const PermissionAttribution& request) {
  const std::shared_ptr<AgentOrchestrator> live = orchestrator_.lock();
  return live ? live->HandleAttributePermission(request) : std::nullopt;
}

void OrchestratorPermissionHooks::OnInputWait(const std::string& agent_id, bool waiting, bool from_subagent) {
  if (const std::shared_ptr<AgentOrchestrator> live = orchestrator_.lock()) {
    live->HandleInputWait(agent_id, waiting, from_subagent);
  }
}

void OrchestratorPermissionHooks::OnSessionStart(const std::string& agent_id) {
  if (const std::shared_ptr<AgentOrchestrator> live = orchestrator_.lock()) live->HandleSessionStart(agent_id);
}

void OrchestratorPermissionHooks::OnToolSettled(const std::string& agent_id, const ToolSettledNotice& notice) {
  if (const std::shared_ptr<AgentOrchestrator> live = orchestrator_.lock()) live->HandleToolSettled(agent_id, notice);
}

void OrchestratorPermissionHooks::OnSubagent(const std::string& agent_id, const std::string& subagent_id, bool live,
                                             int64_t sent_at_ms) {
  if (const std::shared_ptr<AgentOrchestrator> orchestrator = orchestrator_.lock()) {
    orchestrator->HandleSubagent(agent_id, subagent_id, live, sent_at_ms);
  }
}

boost::asio::awaitable<void> PermissionBridgeService::StartAsync(CancelToken stopping) {
  Result<void> started = co_await bridge_->StartAsync(stopping);
  if (!started) {
    const std::string reason = started.error().message;
    throw std::runtime_error(reason);
  }
}

boost::asio::awaitable<void> PermissionBridgeService::StopAsync() { co_await bridge_->DisposeAsync(); }

}  // namespace drav
