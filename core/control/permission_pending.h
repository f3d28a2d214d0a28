#pragma once

// Builds the pending-prompt record that the local approval interfaces show,
// within the bounds the control socket keeps for it. Shared by the loopback
// permission bridge and the permission surface of ACP-hosted agents.

#include <cstddef>
#include <optional>
#include <string>

#include "core/control/permission_messages.h"
#include "core/json/values.h"

namespace drav {

struct PendingPromptFields {
  std::string request_id;
  std::string agent_id;
  std::string session_id;
  std::string vendor;
  std::optional<std::string> tool_name;
  std::optional<json::JsonElement> tool_input;
  std::optional<json::JsonElement> suggestions;
  std::string requested_at;
  std::optional<std::string> tool_use_id;
};

inline constexpr size_t kPendingAgentIdMaxBytes = 128;
inline constexpr size_t kPendingToolNameMaxBytes = 512;
inline constexpr size_t kPendingJsonMaxBytes = 65536;
inline constexpr size_t kPendingToolUseIdMaxBytes = 128;

// None when the agent id or the tool name is over its bound; an oversized
// tool input or suggestions value is left out with its flag set, and an
// empty or oversized tool use id is dropped.
std::optional<PermissionPendingDto> BuildPermissionPending(PendingPromptFields fields);

}  // namespace drav
