#pragma once

// The permission table of an unattended OpenCode reviewer: everything
// denied ("*" and each always-forbidden tool), the four reading tools
// allowed, and every tool of each injected MCP server allowed through the
// glob "<server>_*" (OpenCode flattens a server's tools to
// "<server>_<tool>"). A server name that could widen the glob is refused.

#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/contracts/acp_records.h"

namespace drav {

class OpenCodeReviewerPermissions {
 public:
  // The table as compact JSON text; an "invalid_operation" refusal for a
  // server without a name or with a character outside [A-Za-z0-9._-].
  static Result<std::string> Build(const std::vector<AcpMcpServerSpec>& servers);
  static bool IsAdmissibleServerNameChar(char c);
};

}  // namespace drav
