#pragma once

// A Codex tool call as the action approval rules judge. Codex's patch tool
// ("apply_patch") is read here: its patch text names the files it edits.
// Every other call has the shape of a Claude Code tool call and is read by
// ClaudeActionNormalizer, with the vendor set to "codex". Never fails: what
// cannot be read as a patch is judged as Claude Code would judge it. Pure;
// callable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/values.h"
#include "core/policy/canonical_action.h"

namespace drav {

inline constexpr std::string_view kCodexActionVendor = "codex";

struct CodexHookActions {
  static CanonicalAction Normalize(std::string_view tool_name, const std::optional<json::JsonElement>& input,
                                   const std::optional<std::string>& cwd);
  // The absolute paths the patch's file headers name, first appearance
  // first, without repeats; none when one of them cannot be resolved
  // against `cwd`.
  static std::optional<std::vector<std::string>> PatchPaths(std::string_view patch,
                                                            const std::optional<std::string>& cwd);
};

}  // namespace drav
