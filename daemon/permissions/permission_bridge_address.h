#pragma once

// Where the hosted agents' hooks reach the daemon: the local permission
// bridge's base URL.

#include <optional>
#include <string>

namespace drav {

class IPermissionBridgeAddress {
 public:
  virtual ~IPermissionBridgeAddress() = default;
  virtual std::optional<std::string> BaseUrl() const = 0;
};

// No permission bridge runs: launched agents get no bridge address.
class NoPermissionBridge final : public IPermissionBridgeAddress {
 public:
  std::optional<std::string> BaseUrl() const override { return std::nullopt; }
};

}  // namespace drav
