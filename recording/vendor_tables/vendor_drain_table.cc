// The table that finds each vendor's rules, drain steps and side work by
// vendor id: one row a harness, in harness order, so that a vendor without
// its row does not compile.

#include "recording/vendor_drain_steps.h"
#include "recording/vendor_side_work.h"

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "core/contracts/vendor_facts.h"
#include "recording/antigravity/antigravity_drain_steps.h"
#include "recording/antigravity/antigravity_subagent_links.h"
#include "recording/claude/claude_drain_steps.h"
#include "recording/codex/codex_drain_steps.h"
#include "recording/codex/codex_side_work.h"
#include "recording/copilot/copilot_drain_steps.h"
#include "recording/cursor/cursor_drain_steps.h"
#include "recording/gemini/gemini_subagent_scan.h"
#include "recording/grok/grok_subagent_scan.h"
#include "recording/kiro/kiro_drain_steps.h"
#include "recording/mistral_vibe/mistral_vibe_side_work.h"
#include "recording/muse/muse_side_work.h"
#include "recording/opencode/opencode_drain_steps.h"
#include "recording/opencode/opencode_subagent_scan.h"
#include "recording/vendor_tables/vendor_reading_inputs.h"

namespace drav {

namespace {

template <typename Steps>
std::unique_ptr<VendorDrainSteps> MakeSteps(const DrainStepParts& parts, const VendorRules& rules) {
  return std::make_unique<Steps>(parts, rules);
}

template <typename SideWork>
std::unique_ptr<VendorSideWork> MakeSideWork(const SideWorkParts& parts) {
  return std::make_unique<SideWork>(parts);
}

// The rows of the vendors that read beside their transcripts: each hands its
// plug-in its own of the owner's inputs.
std::unique_ptr<VendorDrainSteps> MakeCursorSteps(const DrainStepParts& parts, const VendorRules& rules) {
  return std::make_unique<CursorDrainSteps>(parts, rules, parts.inputs.cursor_markers);
}

std::unique_ptr<VendorDrainSteps> MakeCopilotSteps(const DrainStepParts& parts, const VendorRules& rules) {
  return std::make_unique<CopilotDrainSteps>(parts, rules, parts.inputs.vscode_workspace_storage_dirs);
}

std::unique_ptr<VendorDrainSteps> MakeAntigravitySteps(const DrainStepParts& parts, const VendorRules& rules) {
  return std::make_unique<AntigravityDrainSteps>(parts, rules, parts.inputs.antigravity_usage);
}

std::unique_ptr<VendorSideWork> MakeCodexSideWork(const SideWorkParts& parts) {
  return std::make_unique<CodexSideWork>(parts, parts.inputs.codex_accounts);
}

struct VendorEntry {
  HarnessId harness;
  VendorRules rules;
  std::unique_ptr<VendorDrainSteps> (*make_steps)(const DrainStepParts&, const VendorRules&);
  std::unique_ptr<VendorSideWork> (*make_side_work)(const SideWorkParts&);
};

using Ends = VendorRules::IdleEnds;

constexpr std::array<VendorEntry, kHarnessCount> kVendors{{
    {HarnessId::kClaude,
     {.idle_ends = Ends::kSubagentsOnly,
      .tracks_subagent_tool_calls = true,
      .follows_moved_transcript = true,
      .follows_session_repositories = true},
     &MakeSteps<ClaudeDrainSteps>,
     &MakeSideWork<VendorSideWork>},
    {HarnessId::kCodex, {.idle_ends = Ends::kAlways}, &MakeSteps<CodexDrainSteps>, &MakeCodexSideWork},
    {HarnessId::kCursor,
     {.idle_ends = Ends::kAlways, .heartbeat_is_activity = true, .sends_from_first_line = true},
     &MakeCursorSteps,
     &MakeSideWork<VendorSideWork>},
    {HarnessId::kCopilot,
     {.idle_ends = Ends::kMainWhileLive, .renumbers_lines = true},
     &MakeCopilotSteps,
     &MakeSideWork<VendorSideWork>},
    {HarnessId::kGemini, {}, &MakeSteps<VendorDrainSteps>, &MakeSideWork<ListingSideWork<GeminiSubagentLister>>},
    {HarnessId::kKiro, {}, &MakeSteps<KiroDrainSteps>, &MakeSideWork<VendorSideWork>},
    {HarnessId::kPi, {}, &MakeSteps<VendorDrainSteps>, &MakeSideWork<VendorSideWork>},
    {HarnessId::kOpenCode,
     {.idle_ends = Ends::kMainWhileLive, .heartbeat_is_activity = true},
     &MakeSteps<OpenCodeDrainSteps>,
     &MakeSideWork<ListingSideWork<OpenCodeSubagentLister>>},
    {HarnessId::kAntigravity,
     {.idle_ends = Ends::kMainOnly, .sends_from_first_line = true},
     &MakeAntigravitySteps,
     &MakeSideWork<ListingSideWork<AntigravitySubagentLister>>},
    {HarnessId::kMistralVibe,
     {.sends_from_first_line = true},
     &MakeSteps<VendorDrainSteps>,
     &MakeSideWork<MistralVibeSideWork>},
    {HarnessId::kGrok,
     {.sends_from_first_line = true},
     &MakeSteps<VendorDrainSteps>,
     &MakeSideWork<ListingSideWork<GrokSubagentLister>>},
    {HarnessId::kMuse, {.sends_from_first_line = true}, &MakeSteps<VendorDrainSteps>, &MakeSideWork<MuseSideWork>},
}};
static_assert(RowsInHarnessOrder(kVendors, &VendorEntry::harness), "one recorder row a harness, in harness order");

// A source whose vendor id names no harness (no vendor the daemon knows) is
// recorded as plain lines, with no side work of its own.
constexpr VendorRules kNoVendorRules{};

const VendorEntry* Find(std::string_view vendor) {
  const std::optional<HarnessId> harness = HarnessNames::From(vendor);
  return harness ? &kVendors[static_cast<size_t>(*harness)] : nullptr;
}

}  // namespace

const VendorRules& VendorDrainSteps::RulesFor(std::string_view vendor) {
  const VendorEntry* entry = Find(vendor);
  return entry ? entry->rules : kNoVendorRules;
}

std::unique_ptr<VendorDrainSteps> VendorDrainSteps::For(const DrainStepParts& parts) {
  if (const VendorEntry* entry = Find(parts.source.vendor)) return entry->make_steps(parts, entry->rules);
  return std::make_unique<VendorDrainSteps>(parts, kNoVendorRules);
}

std::unique_ptr<VendorSideWork> VendorSideWork::For(const SideWorkParts& parts) {
  if (const VendorEntry* entry = Find(parts.source.vendor)) return entry->make_side_work(parts);
  return std::make_unique<VendorSideWork>(parts);
}

}  // namespace drav
