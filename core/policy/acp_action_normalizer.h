#pragma once

// An ACP agent's tool call (the `toolCall` of its permission request) as the
// vendor-neutral action approval rules judge: "execute" a shell command,
// "fetch" a network host, "read"/"search" and "edit"/"move"/"delete" file
// paths (kinds compared exactly). Whatever it is given it returns an
// action: anything it cannot read is an Other action that keeps the tool's
// name (its kind, else its title) and the tool call's JSON text. Pure;
// callable from any thread.

#include <optional>
#include <string>

#include "core/json/values.h"
#include "core/policy/canonical_action.h"

namespace drav {

struct AcpActionNormalizer {
  // `cwd` resolves relative paths (LexicalPaths::TryResolve); `vendor` and
  // `cwd` are copied into the action.
  static CanonicalAction Normalize(const json::JsonElement& tool_call, const std::optional<std::string>& vendor,
                                   const std::optional<std::string>& cwd);
};

}  // namespace drav
