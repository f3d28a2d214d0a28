/*
 * Looks a tool name up in a small fixed table by linear scan; a missing name, or one the table
 * lacks such as "Bash", gives "other".
 */
#include "transcripts/pi/pi_tool_kinds.h"

#include <array>
#include <utility>

namespace drav {

std::string_view PiToolKinds::Of(const std::optional<std::string_view>& tool_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kKinds{{
      {"bash", "execute"},
      {"powershell", "execute"},
      {"read", "read"},
      {"edit", "edit"},
      {"write", "edit"},
      {"grep", "search"},
      {"find", "search"},
      {"ls", "search"},
  }};
  if (tool_name) {
    for (const auto& [name, kind] : kKinds) {
      if (name == *tool_name) return kind;
    }
  }
  return "other";
}

}  // namespace drav
