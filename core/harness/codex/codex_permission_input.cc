/*
 * Removes the description from a copy of a Bash input, and falls back to the unchanged input
 * wherever a step yields nothing.
 */
#include "core/harness/codex/codex_permission_input.h"

#include "core/json/element_access.h"

namespace drav {

json::JsonElement CodexPermissionInput::MatchKey(std::string_view tool_name, const json::JsonElement& input) {
  if (tool_name != "Bash") return input;
  std::optional<json::JsonObject> object = json::ObjectOf(input);
  if (!object || !object->Remove("description")) return input;
  return json::ElementOf(*object).value_or(input);
}

}  // namespace drav
