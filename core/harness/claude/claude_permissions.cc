/*
 * Turns a person's "always allow" answer into the permission updates to send back. UpdatesFor
 * first looks for that answer for this very tool, then has ForTool filter the suggestions that
 * came with the request, and builds a rule of its own only when the filter leaves nothing.
 */
#include "core/harness/claude/claude_permissions.h"

#include <boost/json.hpp>

namespace drav {
namespace {

// A missing member or one that is not a string counts as no match; the comparison is exact,
// including case.
bool HasString(const boost::json::object& object, std::string_view name, std::string_view text) {
  const boost::json::value* value = object.if_contains(name);
  return value != nullptr && value->is_string() && std::string_view(value->get_string()) == text;
}

// The member `name` of an object element when it is an array.
const boost::json::array* Arr(const boost::json::value& element, std::string_view name) {
  if (!element.is_object()) return nullptr;
  const boost::json::value* value = element.get_object().if_contains(name);
  return value != nullptr && value->is_array() ? &value->get_array() : nullptr;
}

}  // namespace

std::optional<boost::json::array> ClaudePermissions::UpdatesFor(const boost::json::value* answer_choices,
                                                                const boost::json::value* request_suggestions,
                                                                std::string_view tool_name) {
  if (tool_name.empty() || answer_choices == nullptr || !answer_choices->is_array()) return std::nullopt;
  bool always_allow = false;
  for (const boost::json::value& choice : answer_choices->get_array()) {
    if (choice.is_object() && HasString(choice.get_object(), "type", "toolAlwaysAllow") &&
        HasString(choice.get_object(), "tool", tool_name)) {
      always_allow = true;
      break;
    }
  }
  if (!always_allow) return std::nullopt;

  boost::json::array updates;
  if (request_suggestions != nullptr && request_suggestions->is_array()) {
    updates = ForTool(request_suggestions->get_array(), tool_name);
  }
  if (!updates.empty()) return updates;

  // For tool "Bash" this yields [{"type": "addRules", "rules": [{"toolName": "Bash"}], "behavior":
  // "allow", "destination": "session"}].
  boost::json::object rule;
  rule["toolName"] = tool_name;
  boost::json::object update;
  update["type"] = "addRules";
  update["rules"] = boost::json::array{rule};
  update["behavior"] = "allow";
  update["destination"] = "session";
  return boost::json::array{update};
}

boost::json::array ClaudePermissions::ForTool(const boost::json::array& suggestions, std::string_view tool_name) {
  boost::json::array result;
  for (const boost::json::value& suggestion : suggestions) {
    if (!suggestion.is_object()) continue;
    const boost::json::object& object = suggestion.get_object();
    const boost::json::array* rules = Arr(suggestion, "rules");
    if (!HasString(object, "type", "addRules") || !HasString(object, "behavior", "allow") || rules == nullptr) {
      continue;
    }
    // Rules for other tools are left out, so the answer grants no more than was asked: a
    // suggestion with rules for "Bash" and "Read", filtered for "Bash", keeps only the first.
    boost::json::array kept;
    for (const boost::json::value& rule : *rules) {
      if (rule.is_object() && HasString(rule.get_object(), "toolName", tool_name)) kept.push_back(rule);
    }
    if (kept.empty()) continue;
    // Copying the whole object keeps its other members, such as a "destination", so a suggestion's
    // own scope survives and need not be the session.
    boost::json::object copy = object;
    copy["rules"] = std::move(kept);
    result.push_back(std::move(copy));
  }
  return result;
}

}  // namespace drav
