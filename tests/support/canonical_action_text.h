/*
 * Builds one string from an action's kind and the members that are set, so that a table of cases
 * can compare whole actions as text.
 */
#pragma once

// A one-line text of a CanonicalAction's kind and identifying members, for
// tables of normaliser cases.

#include <string>

#include "core/policy/canonical_action.h"

namespace drav {

inline std::string ShowAction(const CanonicalAction& action) {
  // Indexed by the enum's numeric value, so the names must stay in the order of ActionKind.
  static const char* const kKinds[] = {"Shell", "FileEdit", "FileRead", "Network", "McpTool", "Other"};
  std::string shown = kKinds[static_cast<int>(action.kind)];
  // A shell action for "ls" that was analyzed gives "Shell command=ls analyzed".
  if (action.command) shown += " command=" + *action.command + (action.analyzed ? " analyzed" : " unanalyzed");
  for (const std::string& path : action.paths) shown += " path=" + path;
  if (action.host) shown += " host=" + *action.host;
  if (action.port) shown += " port=" + std::to_string(*action.port);
  if (action.url) shown += " url=" + *action.url;
  if (action.server) shown += " server=" + *action.server;
  if (action.tool) shown += " tool=" + *action.tool;
  if (action.kind == ActionKind::kOther) {
    // "<null>" keeps a missing value apart from an empty one.
    shown += " name=" + action.raw_tool_name.value_or("<null>");
    shown += " payload=" + action.raw_payload_json.value_or("<null>");
  }
  return shown;
}

}  // namespace drav
