#pragma once

// The "updatedPermissions" the permission bridge hands back to Claude Code
// when a person answers a permission request by always allowing a tool.

#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace drav {

class ClaudePermissions {
 public:
  // None unless `answer_choices` is an array holding {"type":
  // "toolAlwaysAllow", "tool": tool_name}. Then Claude Code's own "addRules"
  // suggestions narrowed to the tool or, when none is usable, one
  // session-scoped allow rule for the tool.
  static std::optional<boost::json::array> UpdatesFor(const boost::json::value* answer_choices,
                                                      const boost::json::value* request_suggestions,
                                                      std::string_view tool_name);
  // The "addRules"/"allow" suggestions with their rules narrowed to the tool;
  // suggestions left without rules are dropped.
  static boost::json::array ForTool(const boost::json::array& suggestions, std::string_view tool_name);
};

}  // namespace drav
