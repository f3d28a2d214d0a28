#pragma once

// The canonical tool kind of a Codex tool call: "read", "search", "execute",
// "edit", "fetch" or "other". Shell tools are filed by what their command
// does (see CodexCommandClassifier); anything not shown to read, search or
// list is an execution. Pure; callable from any thread.

#include <optional>
#include <string_view>

namespace drav {

class JsonNode;

struct CodexToolKinds {
  // By the tool's name, compared with case; the shell tools by the command
  // that their JSON arguments name.
  static std::string_view Of(const std::optional<std::string_view>& tool_name,
                             const std::optional<std::string_view>& arguments);
  // The same over arguments read already: their root, or none when they are
  // empty or no JSON.
  static std::string_view Of(const std::optional<std::string_view>& tool_name, const JsonNode* arguments);
  // "read", "search" (searches and file listings) or "execute".
  static std::string_view Shell(const std::optional<std::string_view>& command);
};

}  // namespace drav
