/*
 * Fills an array of seam pointers at construction, one slot a harness, by running each constant
 * row's picker on the seams handed in. A lookup turns the vendor name into a harness and reads its
 * slot; nothing is written after construction. The pointers are borrowed.
 */
#include "daemon/permissions/vendor_tables/hook_policy_seam_table.h"

#include <optional>

namespace drav {

namespace {

// The seam a row picks from the table's seams; none: the vendor's hooks do
// not post to the bridge, so no call of it is judged there.
using PickSeam = IHostedPolicySeam* (*)(const HookPolicySeamTable::Seams&);

// Seams holds references, so this is the address of the caller's own seam and stays good after the
// by-value struct is gone.
IHostedPolicySeam* ClaudeSeam(const HookPolicySeamTable::Seams& seams) { return &seams.claude; }
IHostedPolicySeam* CodexSeam(const HookPolicySeamTable::Seams& seams) { return &seams.codex; }
IHostedPolicySeam* NoHookSeam(const HookPolicySeamTable::Seams& /*seams*/) { return nullptr; }

struct HookPolicySeamRow {
  HarnessId harness;
  PickSeam pick;
};

constexpr std::array<HookPolicySeamRow, kHarnessCount> kHookPolicySeamRows{{
    {HarnessId::kClaude, &ClaudeSeam},
    {HarnessId::kCodex, &CodexSeam},
    {HarnessId::kCursor, &NoHookSeam},
    {HarnessId::kCopilot, &NoHookSeam},
    {HarnessId::kGemini, &NoHookSeam},
    {HarnessId::kKiro, &NoHookSeam},
    {HarnessId::kPi, &NoHookSeam},
    {HarnessId::kOpenCode, &NoHookSeam},
    {HarnessId::kAntigravity, &NoHookSeam},
    {HarnessId::kMistralVibe, &NoHookSeam},
    {HarnessId::kGrok, &NoHookSeam},
    {HarnessId::kMuse, &NoHookSeam},
}};
static_assert(RowsInHarnessOrder(kHookPolicySeamRows, &HookPolicySeamRow::harness),
              "one hook policy seam row a harness, in harness order");

}  // namespace

HookPolicySeamTable::HookPolicySeamTable(Seams seams) {
  for (const HookPolicySeamRow& row : kHookPolicySeamRows)
    seams_.at(static_cast<size_t>(row.harness)) = row.pick(seams);
}

// Null covers two cases the caller cannot tell apart: a name that gives no harness, and a harness
// such as kCursor whose row picks no seam.
IHostedPolicySeam* HookPolicySeamTable::For(std::string_view vendor) const {
  const std::optional<HarnessId> harness = HarnessNames::From(vendor);
  if (!harness) return nullptr;
  return seams_.at(static_cast<size_t>(*harness));
}

}  // namespace drav
