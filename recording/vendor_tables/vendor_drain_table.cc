// The table that finds each vendor's drain steps and rules by vendor id.

#include "recording/vendor_drain_steps.h"

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "recording/antigravity/antigravity_drain_steps.h"
#include "recording/claude/claude_drain_steps.h"
#include "recording/codex/codex_drain_steps.h"
#include "recording/copilot/copilot_drain_steps.h"
#include "recording/cursor/cursor_drain_steps.h"
#include "recording/kiro/kiro_drain_steps.h"
#include "recording/opencode/opencode_drain_steps.h"

namespace drav {

namespace {

template <typename Steps>
std::unique_ptr<VendorDrainSteps> Make(const DrainStepParts& parts, const VendorRules& rules) {
  return std::make_unique<Steps>(parts, rules);
}

struct VendorEntry {
  std::string_view vendor;
  VendorRules rules;
  std::unique_ptr<VendorDrainSteps> (*make)(const DrainStepParts&, const VendorRules&);
};

using Ends = VendorRules::IdleEnds;

constexpr VendorEntry kVendors[] = {
    {"claude",
     {.idle_ends = Ends::kSubagentsOnly,
      .tracks_subagent_tool_calls = true,
      .follows_moved_transcript = true,
      .follows_session_repositories = true},
     &Make<ClaudeDrainSteps>},
    {"opencode", {.idle_ends = Ends::kMainWhileLive, .heartbeat_is_activity = true}, &Make<OpenCodeDrainSteps>},
    {"codex", {.idle_ends = Ends::kAlways, .reads_rollout_usage = true}, &Make<CodexDrainSteps>},
    {"antigravity", {.idle_ends = Ends::kMainOnly, .sends_from_first_line = true}, &Make<AntigravityDrainSteps>},
    {"copilot", {.idle_ends = Ends::kMainWhileLive, .renumbers_lines = true}, &Make<CopilotDrainSteps>},
    {"kiro", {}, &Make<KiroDrainSteps>},
    {"cursor",
     {.idle_ends = Ends::kAlways, .heartbeat_is_activity = true, .sends_from_first_line = true},
     &Make<CursorDrainSteps>},
    {"mistral-vibe", {.sends_from_first_line = true, .refreshes_live_transcript = true}, &Make<VendorDrainSteps>},
    {"grok", {.sends_from_first_line = true}, &Make<VendorDrainSteps>},
    {"muse", {.sends_from_first_line = true, .stops_finished_children = true}, &Make<VendorDrainSteps>},
};

constexpr VendorRules kDefaultRules{};

const VendorEntry* Find(std::string_view vendor) {
  for (const VendorEntry& entry : kVendors) {
    if (entry.vendor == vendor) return &entry;
  }
  return nullptr;
}

}  // namespace

const VendorRules& VendorDrainSteps::RulesFor(std::string_view vendor) {
  const VendorEntry* entry = Find(vendor);
  return entry ? entry->rules : kDefaultRules;
}

std::unique_ptr<VendorDrainSteps> VendorDrainSteps::For(const DrainStepParts& parts) {
  if (const VendorEntry* entry = Find(parts.source.vendor)) return entry->make(parts, entry->rules);
  return std::make_unique<VendorDrainSteps>(parts, kDefaultRules);
}

}  // namespace drav
