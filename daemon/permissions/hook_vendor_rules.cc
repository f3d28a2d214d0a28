/*
 * Finds a vendor's row in a fixed table in two steps, the id to a harness and the harness to its
 * row, giving none when either fails.
 */
#include "daemon/permissions/hook_vendor_rules.h"

#include <array>
#include <optional>

#include "core/harness/codex/codex_permission_input.h"

namespace drav {
namespace {

json::JsonElement InputItself(std::string_view /*tool_name*/, const json::JsonElement& input) { return input; }

// Flags a row omits stay false. The size must equal the row count: a surplus element would be a
// zeroed row with a null match_key.
constexpr std::array<HookVendorRules, 2> kHookVendors{{
    {.harness = HarnessId::kClaude, .subagent_hooks = true, .replies_with_updates = true, .match_key = &InputItself},
    {.harness = HarnessId::kCodex,
     .match_key = &CodexPermissionInput::MatchKey,
     .own_auto_review = true,
     .bare_review_tools = true},
}};

}  // namespace

std::optional<HookVendorRules> HookVendorRules::For(std::string_view vendor) {
  const std::optional<HarnessId> id = HarnessNames::From(vendor);
  if (!id) return std::nullopt;
  for (const HookVendorRules& rules : kHookVendors) {
    if (rules.harness == *id) return rules;
  }
  return std::nullopt;
}

}  // namespace drav
