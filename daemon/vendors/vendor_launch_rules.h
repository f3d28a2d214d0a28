#pragma once

// The vendors' request-level launch rules, in the order admission applies
// them: a launch option that only some vendors take (an ACP permission
// preset, Claude Code's permission mode) is refused for any other vendor or
// launch kind before consent is asked. Admission asks this registry, so a
// vendor that brings a new option adds its rule here and nowhere else.

#include <optional>
#include <string>

#include "core/contracts/launch_command_records.h"
#include "daemon/acp/runtime/acp_permission_surface.h"
#include "daemon/vendors/claude/claude_launcher.h"

namespace drav {

class VendorLaunchRules {
 public:
  // The first rule's refusal, or none when every rule accepts the request.
  static std::optional<std::string> RejectionReason(const LaunchAgentCommand& command) {
    if (std::optional<std::string> refusal = AcpPermissionPresetPolicy::RejectionReason(command)) return refusal;
    return ClaudePermissionModePolicy::RejectionReason(command);
  }
};

}  // namespace drav
