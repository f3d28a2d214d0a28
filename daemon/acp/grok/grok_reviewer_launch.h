#pragma once

// What a Grok launch carries besides its command line: the `_meta` of its
// session/new (never yolo; a reviewer's read-only agent profile), and the
// variables an unattended reviewer runs with, which switch off the Claude
// and Cursor features of the Grok program and its subagents.

#include <array>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/json/values.h"
#include "daemon/acp/acp_vendor_descriptors.h"

namespace drav {

class GrokReviewerLaunch {
 public:
  // Set in this order on a reviewer's child, over inherited values.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kReviewerEnvironment = {{
      {"GROK_CLAUDE_MCPS_ENABLED", "false"},
      {"GROK_CLAUDE_HOOKS_ENABLED", "false"},
      {"GROK_CLAUDE_SKILLS_ENABLED", "false"},
      {"GROK_CLAUDE_RULES_ENABLED", "false"},
      {"GROK_CLAUDE_AGENTS_ENABLED", "false"},
      {"GROK_CURSOR_MCPS_ENABLED", "false"},
      {"GROK_CURSOR_HOOKS_ENABLED", "false"},
      {"GROK_CURSOR_SKILLS_ENABLED", "false"},
      {"GROK_CURSOR_RULES_ENABLED", "false"},
      {"GROK_CURSOR_AGENTS_ENABLED", "false"},
      {"GROK_SUBAGENTS", "0"},
  }};

  // {"name","description","tools","disallowedTools"} of the reviewer.
  static json::JsonElement AgentProfile();
  // {"yoloMode":false}, then "agentProfile" for a review flow.
  static json::JsonObject SessionNewMeta(bool review_flow);
  // kReviewerEnvironment on a reviewer's child; nothing on another.
  static Result<void> ApplyEnvironment(EnvironmentMap& environment, const AcpVendorEnvironmentInputs& inputs);
};

}  // namespace drav
