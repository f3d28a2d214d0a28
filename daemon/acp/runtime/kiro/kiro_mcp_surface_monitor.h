#pragma once

// Watches an unattended Kiro reviewer's MCP surface: every server kiro-cli
// reports started must be one the launch injected, and the result channel
// must start. The first violation is kept (later notifications change
// nothing); the runtime reaps the reviewer with it as the reason.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/contracts/acp_records.h"
#include "daemon/acp/acp_vendor_descriptors.h"
#include "daemon/acp/launch_identity.h"
#include "daemon/acp/runtime/acp_hosted_runtime_options.h"
#include "daemon/acp/runtime/acp_runtime_factory.h"

namespace drav {

class KiroMcpSurfaceMonitor final : public IMcpSurfaceMonitor {
 public:
  KiroMcpSurfaceMonitor(std::set<std::string, std::less<>> injected, std::string result_channel);

  // A monitor only for a Kiro review-flow reviewer with injected servers and
  // a launch identity.
  static std::shared_ptr<KiroMcpSurfaceMonitor> For(const AcpVendorDescriptor& descriptor, bool is_review_flow,
                                                    const std::vector<AcpMcpServerSpec>* servers,
                                                    const LaunchIdentity* identity);

  // Kiro's server-initialized and server-init-failure notifications with a
  // non-empty "serverName" are weighed; every other one is ignored. The
  // violation kept so far.
  std::optional<std::string> Observe(const AcpNotification& notification) override;
  std::optional<std::string> Violation() const;

 private:
  const std::set<std::string, std::less<>> injected_;
  const std::string result_channel_;
  mutable std::mutex mutex_;
  std::optional<std::string> violation_;
};

// The monitor of each launch (KiroMcpSurfaceMonitor::For).
class KiroMcpSurfaceMonitors final : public IMcpSurfaceMonitors {
 public:
  std::shared_ptr<IMcpSurfaceMonitor> For(const AcpVendorDescriptor& descriptor, const RuntimeStartContext& context,
                                          const std::vector<AcpMcpServerSpec>& review_servers) override;
};

}  // namespace drav
