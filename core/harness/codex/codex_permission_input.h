#pragma once

// How a Codex tool call is recognised again when its settlement is
// reported: Codex rewrites a Bash call's "description" between the approval
// request and the report, so that member takes no part in the match.

#include <string_view>

#include "core/json/values.h"

namespace drav {

class CodexPermissionInput {
 public:
  // For "Bash" with an object input that has a "description": the object
  // without it, the other members in their order; else the input itself.
  static json::JsonElement MatchKey(std::string_view tool_name, const json::JsonElement& input);
};

}  // namespace drav
