#pragma once

// The canonical tool kind of an OpenCode tool: "read", "edit", "search",
// "execute", "fetch" or "other", by the tool's name compared exactly (with
// case). Pure; callable from any thread.

#include <optional>
#include <string_view>

namespace drav {

struct OpenCodeToolKinds {
  // Every name outside OpenCode's built-in tools, and no name, is "other".
  static std::string_view Of(const std::optional<std::string_view>& tool_name);
};

}  // namespace drav
