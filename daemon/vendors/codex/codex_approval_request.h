#pragma once

// Predicates on the params of a `codex app-server` approval request, shared
// by the approval card and the hosted policy seam.

#include <optional>
#include <string>

#include "core/json/values.h"

namespace drav {

struct CodexApprovalRequest {
  // The command of a plain, local command execution: none for a request of
  // another "kind", a network approval (a "networkApprovalContext" that is
  // not null), one that runs elsewhere, or one without a non-empty
  // "command" text.
  static std::optional<std::string> PlainCommand(const json::JsonElement& params);
  // "environmentId" absent, null or "local".
  static bool RunsLocally(const json::JsonElement& params);
};

}  // namespace drav
