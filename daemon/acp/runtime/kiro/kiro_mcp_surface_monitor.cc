#include "daemon/acp/runtime/kiro/kiro_mcp_surface_monitor.h"

#include "core/harness/kiro/kiro_protocol_names.h"
#include "core/json/element_access.h"

namespace drav {

KiroMcpSurfaceMonitor::KiroMcpSurfaceMonitor(std::set<std::string, std::less<>> injected, std::string result_channel)
    : injected_(std::move(injected)), result_channel_(std::move(result_channel)) {}

std::shared_ptr<KiroMcpSurfaceMonitor> KiroMcpSurfaceMonitor::For(const AcpVendorDescriptor& descriptor,
                                                                  bool is_review_flow,
                                                                  const std::vector<AcpMcpServerSpec>* servers,
                                                                  const LaunchIdentity* identity) {
  if (!is_review_flow || descriptor.Harness() != HarnessId::kKiro || servers == nullptr || servers->empty() ||
      identity == nullptr) {
    return nullptr;
  }
  std::set<std::string, std::less<>> injected;
  for (const AcpMcpServerSpec& server : *servers) injected.insert(server.name.value_or(""));
  return std::make_shared<KiroMcpSurfaceMonitor>(std::move(injected), identity->ResultChannelWireName());
}

std::optional<std::string> KiroMcpSurfaceMonitor::Observe(const AcpNotification& notification) {
  const std::string method = notification.method.value_or("");
  const bool initialized = method == KiroProtocolNames::kMcpServerInitializedMethod;
  if (!initialized && method != KiroProtocolNames::kMcpServerInitFailureMethod) return Violation();
  const std::optional<std::string> server =
      notification.params ? json::StringMemberOf(*notification.params, "serverName") : std::nullopt;
  if (!server || server->empty()) return Violation();
  std::lock_guard lock(mutex_);
  if (violation_) return violation_;
  if (!initialized) {
    if (*server == result_channel_) {
      violation_ =
          "kiro_reviewer_result_channel_unavailable: the injected result channel failed to start, so the reviewer "
          "has no way to deliver a result. Failing the round now rather than letting it time out with no diagnosis.";
    }
  } else if (!injected_.contains(*server)) {
    violation_ = "kiro_reviewer_mcp_surface_unexpected: MCP server '" + *server +
                 "' initialized but is not one this launch injected. The reviewer's callable surface must be exactly "
                 "the injected set, so the isolated KIRO_HOME is no longer suppressing the operator's global servers.";
  }
  return violation_;
}

std::optional<std::string> KiroMcpSurfaceMonitor::Violation() const {
  std::lock_guard lock(mutex_);
  return violation_;
}

std::shared_ptr<IMcpSurfaceMonitor> KiroMcpSurfaceMonitors::For(const AcpVendorDescriptor& descriptor,
                                                                const RuntimeStartContext& context,
                                                                const std::vector<AcpMcpServerSpec>& review_servers) {
  return KiroMcpSurfaceMonitor::For(descriptor, context.is_review_flow, &review_servers, context.launch_identity.get());
}

}  // namespace drav
