#pragma once

// The environment markers the daemon gives every agent it hosts, so that the
// agent's hooks and the command-line tool inside it know they are hosted, by
// which daemon and in which role.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/harness/daemon_bridge.h"

namespace drav {

enum class HostedSessionKind { kNone = 0, kHostedAgent = 1, kFlowParticipant = 2 };

class HostedSessionKinds {
 public:
  // "hosted_agent", "flow_participant"; none for kNone.
  static std::optional<std::string_view> ToWire(HostedSessionKind kind);
};

using EnvironmentMarkers = std::vector<std::pair<std::string, std::string>>;

struct HostedAgent {
  std::optional<std::string> agent_id;
  bool is_rendered = false;  // carried unchanged
  DaemonBridge bridge = DaemonBridgeNotNamed{};
  HostedSessionKind kind = HostedSessionKind::kNone;
  std::optional<std::string> daemon_epoch;

  bool IsHosted() const { return agent_id.has_value() || kind != HostedSessionKind::kNone; }
  bool operator==(const HostedAgent&) const = default;

  static const HostedAgent& NotHosted();

  // DRAV_SESSION_KIND, then DRAV_FLOW_ROLE for a flow participant whose role
  // is not blank.
  static EnvironmentMarkers LaunchMarkers(bool is_flow_participant, std::optional<std::string_view> flow_role);
  // DRAV_DAEMON_AGENT_ID, then DRAV_DAEMON_NAME when the name is not empty.
  static EnvironmentMarkers DaemonLookupMarkers(std::string_view agent_id, std::optional<std::string_view> daemon_name);
  // The short daemon id: 16 lower-case hex digits of SHA-256(name).
  static std::string DaemonId(std::optional<std::string_view> daemon_name);
};

}  // namespace drav
