#pragma once

// The permission bridge in the daemon: the hosted service that starts it
// first and disposes of it last, and the orchestrator as the receiver of
// its hooks.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/host/service_host.h"
#include "daemon/orchestrator/agent_orchestrator.h"
#include "daemon/permissions/local_permission_bridge.h"

namespace drav {

// The orchestrator's hook callbacks, for the bridge that is built before
// it: until the orchestrator is set, and after it is gone, no request is
// attributed and nobody is told.
class OrchestratorPermissionHooks final : public IPermissionHooks {
 public:
  void Set(std::weak_ptr<AgentOrchestrator> orchestrator) { orchestrator_ = std::move(orchestrator); }
  std::optional<AttributedAgent> AttributePermission(const PermissionAttribution& request) override;
  void OnInputWait(const std::string& agent_id, bool waiting, bool from_subagent) override;
  void OnSessionStart(const std::string& agent_id) override;
  void OnToolSettled(const std::string& agent_id, const ToolSettledNotice& notice) override;
  void OnSubagent(const std::string& agent_id, const std::string& subagent_id, bool live, int64_t sent_at_ms) override;

 private:
  std::weak_ptr<AgentOrchestrator> orchestrator_;
};

// The bridge as the host's service "LocalPermissionBridge": a start that
// binds no port fails the daemon's start.
class PermissionBridgeService final : public IHostedService {
 public:
  explicit PermissionBridgeService(std::shared_ptr<LocalPermissionBridge> bridge) : bridge_(std::move(bridge)) {}
  std::string_view Name() const override { return "LocalPermissionBridge"; }
  boost::asio::awaitable<void> StartAsync(CancelToken stopping) override;
  boost::asio::awaitable<void> StopAsync() override;

 private:
  std::shared_ptr<LocalPermissionBridge> bridge_;
};

}  // namespace drav
