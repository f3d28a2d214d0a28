#pragma once

#include <variant>

namespace drav {

// How a hosted agent reaches its daemon. A closed set of cases; today the
// only one is NotNamed, which carries nothing.
struct DaemonBridgeNotNamed {
  bool operator==(const DaemonBridgeNotNamed&) const = default;
};

using DaemonBridge = std::variant<DaemonBridgeNotNamed>;

}  // namespace drav
