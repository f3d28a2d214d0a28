#pragma once

// The permission bridge in the daemon: the hosted service that starts it
// first and disposes of it last, and the orchestrator as the receiver of
// its hooks.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/host/service_host.h"
#include "daemon/hub/server_connection.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/permissions/local_permission_bridge.h"

namespace drav {

// The orchestrator's hook callbacks, which the bridge built before it is
// started with: once the orchestrator is gone, no request is attributed and
// nobody is told.
class OrchestratorPermissionHooks final : public IPermissionHooks {
 public:
  explicit OrchestratorPermissionHooks(std::weak_ptr<AgentOrchestrator> orchestrator)
      : orchestrator_(std::move(orchestrator)) {}
  std::optional<AttributedAgent> AttributePermission(const PermissionAttribution& request) override;
  void OnInputWait(const std::string& agent_id, bool waiting, bool from_subagent) override;
  void OnSessionStart(const std::string& agent_id) override;
  void OnToolSettled(const std::string& agent_id, const ToolSettledNotice& notice) override;
  void OnSubagent(const std::string& agent_id, const std::string& subagent_id, bool live, int64_t sent_at_ms) override;

 private:
  std::weak_ptr<AgentOrchestrator> orchestrator_;
};

// The hooks' permission prompts put to the server over the control hub
// connection; while there is none, every call fails.
class HubPermissionRequestServer final : public IPermissionRequestServer {
 public:
  explicit HubPermissionRequestServer(std::weak_ptr<ServerConnection> connection)
      : connection_(std::move(connection)) {}
  boost::asio::awaitable<Result<std::string>> BeginPermissionRequestAsync(
      std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
      std::optional<json::JsonElement> suggestions, CancelToken cancel, std::function<bool()> abandoned) override;
  boost::asio::awaitable<Result<PermissionDecision>> AwaitDecisionAsync(std::string server_request_id,
                                                                        CancelToken cancel) override;
  boost::asio::awaitable<Result<PermissionDecision>> RequestPermissionAsync(
      std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
      std::optional<json::JsonElement> suggestions, CancelToken cancel) override;
  boost::asio::awaitable<RespondOutcome> RespondToPermissionAsync(std::string session_id,
                                                                  std::string server_request_id,
                                                                  PermissionDecision decision) override;
  boost::asio::awaitable<RespondOutcome> SettleAsync(std::string session_id, std::string server_request_id,
                                                     PermissionDecision decision, std::string settled_by) override;

 private:
  std::weak_ptr<ServerConnection> connection_;
};

// The policy decisions of the hooks' calls, queued as agent-run events
// while the connection lives.
class HubPolicyDecisionEvents final : public IPolicyDecisionEvents {
 public:
  explicit HubPolicyDecisionEvents(std::weak_ptr<ServerConnection> connection) : connection_(std::move(connection)) {}
  void Enqueue(const std::string& agent_id, PolicyDecisionEventV1 event) override;

 private:
  std::weak_ptr<ServerConnection> connection_;
};

// The bridge as the host's service "LocalPermissionBridge", started with
// `hooks`: a start that binds no port fails the daemon's start.
class PermissionBridgeService final : public IHostedService {
 public:
  PermissionBridgeService(Shared<LocalPermissionBridge> bridge, Shared<IPermissionHooks> hooks)
      : bridge_(std::move(bridge)), hooks_(std::move(hooks)) {}
  std::string_view Name() const override { return "LocalPermissionBridge"; }
  boost::asio::awaitable<void> StartAsync(CancelToken stopping) override;
  boost::asio::awaitable<void> StopAsync() override;

 private:
  const Shared<LocalPermissionBridge> bridge_;
  const Shared<IPermissionHooks> hooks_;
};

}  // namespace drav
