#pragma once

// Antigravity's tool calls in the shared tool vocabulary ("Bash", "Read",
// "Edit", "MultiEdit", "Write", "Grep", "Glob", "LS", "WebSearch" and
// "mcp__<server>__<tool>") with Claude Code's argument names, and the kind
// of each native tool. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "transcripts/json_element_extensions.h"

namespace tolvane::agent::v2 {
class OrderedStruct;
}

namespace drav {

struct AntigravityToolNames {
  // The canonical name and a new arguments object (compact JSON text) when
  // a rule applies to the native name and its arguments; none when no rule
  // applies or its required argument is missing, so the native name and the
  // given arguments stand.
  static std::optional<std::pair<std::string, std::string>> Translate(std::string_view native_name,
                                                                      const JsonNode& args);
  // The same with the new arguments read straight into `arguments` (a
  // call's own field, empty), as the text would read into it: the canonical
  // name, and false when the text reads as no Struct (a number beyond a
  // double's range).
  static std::optional<std::pair<std::string, bool>> Translate(std::string_view native_name, const JsonNode& args,
                                                               tolvane::agent::v2::OrderedStruct& arguments);
  // The same over the arguments' text: a translated call gets the new name
  // and text, any other the native name and `args_text` byte for byte.
  static std::pair<std::string, std::string> Translate(std::string_view native_name, std::string_view args_text);
};

struct AntigravityToolKinds {
  // "search", "read", "edit", "fetch", "execute", else "other" (exact names).
  static std::string_view Of(std::string_view native_name);
};

}  // namespace drav
