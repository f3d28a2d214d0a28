/*
 * Each answer is looked up anew on every call, in the live configuration, the hub connection or
 * the harness registry, and nothing is cached here.
 */
#include "daemon/host/orchestrator_admission_parts.h"

#include "core/harness/harness_inventory.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/server_connection.h"

namespace drav {

int32_t ConfiguredAgentLimit::MaxConcurrentAgents() const { return config_.live().MaxConcurrentAgents(); }

std::optional<std::string> NegotiatedUserSubject::Subject() const {
  std::shared_ptr<ServerConnection> connection = connection_.lock();
  // A connection that is gone and one without a negotiated identity both give nullopt.
  if (!connection) return std::nullopt;
  const std::optional<HubIdentity> identity = connection->credentials().sign_in().Negotiated();
  return identity ? std::optional<std::string>(identity->account) : std::nullopt;
}

Result<HarnessInventory> RegistryHarnessInventory::Evaluate() {
  return EvaluateCurrentHarnessInventory(root_, *registry_);
}

}  // namespace drav
