#pragma once

// The orchestrator's admission and status parts as the running daemon has
// them: the configured capacity limit, the subject the hub link signed in
// as, and the vendor inventory of the harness registry.

#include <memory>
#include <optional>
#include <string>

#include "core/config/config_root.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"

namespace drav {

class DaemonConfig;
class HarnessRegistry;
class ServerConnection;

// MaxConcurrentAgents of the configuration, which the local control socket
// may change while the daemon runs.
class ConfiguredAgentLimit final : public IAgentLimit {
 public:
  explicit ConfiguredAgentLimit(const DaemonConfig& config) : config_(config) {}
  int32_t MaxConcurrentAgents() const override;

 private:
  const DaemonConfig& config_;
};

// The account the hub link negotiated, while the connection lives.
class NegotiatedUserSubject final : public ISignedInUser {
 public:
  explicit NegotiatedUserSubject(std::weak_ptr<ServerConnection> connection) : connection_(std::move(connection)) {}
  std::optional<std::string> Subject() const override;

 private:
  std::weak_ptr<ServerConnection> connection_;
};

// Each registered harness's detection and wiring check, with the machine
// identity of the harness-offer ledger under the configuration root.
class RegistryHarnessInventory final : public IHarnessInventorySource {
 public:
  RegistryHarnessInventory(ConfigRoot root, std::shared_ptr<const HarnessRegistry> registry)
      : root_(std::move(root)), registry_(std::move(registry)) {}
  Result<HarnessInventory> Evaluate() override;

 private:
  ConfigRoot root_;
  std::shared_ptr<const HarnessRegistry> registry_;
};

}  // namespace drav
