#pragma once

// The canonical tool kind of a Pi tool: "execute", "read", "edit", "search"
// or "other", by the tool's name compared exactly (with case). Pure.

#include <optional>
#include <string_view>

namespace drav {

struct PiToolKinds {
  static std::string_view Of(const std::optional<std::string_view>& tool_name);
};

}  // namespace drav
