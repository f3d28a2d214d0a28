#pragma once

// The bodies of the synthetic subagent-start and subagent-stop hooks that the
// daemon posts for vendors whose subagents it discovers itself, as compact
// JSON text with the members in their fixed order.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct SubagentHookPayloads {
  static std::string Start(std::string_view session_id, std::string_view agent_id, std::string_view agent_type,
                           std::string_view transcript_path, std::optional<std::string_view> spawn_call_id,
                           bool strict);
  static std::string Stop(std::string_view session_id, std::string_view agent_id, std::string_view agent_type,
                          std::string_view transcript_path, bool strict);
};

}  // namespace drav
