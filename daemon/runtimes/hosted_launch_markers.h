#pragma once

// The environment markers that let a hosted child, and the vendor hooks it
// runs, tell that they run under this daemon, for which agent and in which
// role.

#include <string_view>

#include "core/harness/hosted_agent.h"
#include "daemon/runtimes/runtime_start_context.h"

namespace drav {

class HostedLaunchMarkers {
 public:
  // The launch markers of (IsReviewFlow, FlowRole), then, unless private,
  // the daemon lookup markers of (AgentId, DaemonName).
  static EnvironmentMarkers Markers(const RuntimeStartContext& context);
  // For an environment copied from the daemon's own: drops DRAV_FLOW_ROLE,
  // DRAV_DAEMON_AGENT_ID and the inherited harness sessions, then sets the
  // markers. Nothing else is removed.
  static void Apply(EnvironmentMap& environment, const RuntimeStartContext& context);
  // Apply, then the agent's own variables (AgentEnvironment without the
  // bridge): its id, the daemon run that started it and the server. A
  // private agent is named by none of the first three, so no later run takes
  // it for a leftover of its own.
  static void ApplyWithAgentEnvironment(EnvironmentMap& environment, const RuntimeStartContext& context);
  // For an overlay laid over the child's environment: sets the markers.
  static void ApplyOverlay(EnvironmentMap& overlay, const RuntimeStartContext& context);
  // An agent started from the command-line tool.
  static void ApplyLocal(EnvironmentMap& environment, std::string_view agent_id,
                         std::optional<std::string_view> daemon_name);
};

}  // namespace drav
