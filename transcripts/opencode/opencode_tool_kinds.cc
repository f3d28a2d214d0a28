#include "transcripts/opencode/opencode_tool_kinds.h"

#include <array>
#include <utility>

namespace drav {

std::string_view OpenCodeToolKinds::Of(const std::optional<std::string_view>& tool_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kKinds{{
      {"read", "read"},
      {"edit", "edit"},
      {"write", "edit"},
      {"patch", "edit"},
      {"multiedit", "edit"},
      {"apply_patch", "edit"},
      {"list", "search"},
      {"glob", "search"},
      {"grep", "search"},
      {"bash", "execute"},
      {"shell", "execute"},
      {"webfetch", "fetch"},
      {"websearch", "fetch"},
      {"codesearch", "fetch"},
  }};
  if (tool_name) {
    for (const auto& [name, kind] : kKinds) {
      if (name == *tool_name) return kind;
    }
  }
  return "other";
}

}  // namespace drav
