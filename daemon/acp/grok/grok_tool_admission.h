#pragma once

// Which tool calls of an unattended Grok reviewer are approved without
// asking: only calls of Grok's "use_tool" meta-tool whose called tool
// belongs to one of the MCP servers injected for the review. Every other
// call goes through the interaction bridge's unattended handling.

#include <vector>

#include "core/base/error.h"
#include "core/contracts/acp_records.h"
#include "core/json/values.h"
#include "daemon/acp/acp_permission_presets.h"
#include "daemon/acp/launch_identity.h"

namespace drav {

class GrokToolAdmission {
 public:
  // The injected servers' names; the launch identity is not needed.
  static Result<ToolKindSet> AdmittedFor(const std::vector<AcpMcpServerSpec>& servers, const LaunchIdentity& identity);
  // `_meta` -> the CLI's tool key -> `name` is "use_tool", `rawInput` ->
  // `variant` is "UseTool", the call's `title` equals `rawInput` ->
  // `tool_name`, and the part of `tool_name` before its first "__" (not at
  // its start, something after it) is admitted.
  static bool IsAdmitted(const json::JsonElement& tool_call, const ToolKindSet& admitted);
};

}  // namespace drav
