#pragma once

// A Claude Code tool call (its name, its JSON input and the session's
// working directory) as the vendor-neutral action approval rules judge:
// "Bash" a shell command, "Read", "Glob" and "Grep" a file read, "Write",
// "Edit", "MultiEdit" and "NotebookEdit" a file edit, "WebFetch" a network
// host, "mcp__<server>__<tool>" an MCP tool (names compared exactly).
// Whatever it is given it returns an action of vendor "claude": a call it
// cannot read is an Other action that keeps the tool's name and the input's
// JSON text. Pure; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"
#include "core/policy/canonical_action.h"

namespace drav {

inline constexpr std::string_view kClaudeActionVendor = "claude";

struct ClaudeActionNormalizer {
  // `input` is the call's "input" (none, or undefined, when the call had
  // none); `cwd` resolves relative paths (LexicalPaths::TryResolve) and is
  // copied into the action.
  static CanonicalAction Normalize(std::string_view tool_name, const std::optional<json::JsonElement>& input,
                                   const std::optional<std::string>& cwd);
};

}  // namespace drav
