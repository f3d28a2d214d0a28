// The table of account layouts: one row a harness, in harness order, so that
// a vendor without its row does not compile. Only Claude Code's and Codex's
// accounts are wired for recording; every other vendor's row is the layout
// of none.

#include <array>

#include "core/harness/account_layout.h"
#include "core/harness/claude/claude_account_layout.h"
#include "core/harness/codex/codex_account_layout.h"

namespace drav {

namespace {

constexpr NoAccountLayout kNoLayout{};

struct AccountLayoutRow {
  HarnessId harness;
  const IAccountLayout* layout;
};

constexpr std::array<AccountLayoutRow, kHarnessCount> kAccountLayoutRows{{
    {HarnessId::kClaude, &kClaudeAccountLayout},
    {HarnessId::kCodex, &kCodexAccountLayout},
    {HarnessId::kCursor, &kNoLayout},
    {HarnessId::kCopilot, &kNoLayout},
    {HarnessId::kGemini, &kNoLayout},
    {HarnessId::kKiro, &kNoLayout},
    {HarnessId::kPi, &kNoLayout},
    {HarnessId::kOpenCode, &kNoLayout},
    {HarnessId::kAntigravity, &kNoLayout},
    {HarnessId::kMistralVibe, &kNoLayout},
    {HarnessId::kGrok, &kNoLayout},
    {HarnessId::kMuse, &kNoLayout},
}};
static_assert(RowsInHarnessOrder(kAccountLayoutRows, &AccountLayoutRow::harness),
              "one account layout row a harness, in harness order");

// The harnesses whose accounts keep a model catalog of their own.
constexpr int ModelCatalogVendorCount() {
  int count = 0;
  for (const AccountLayoutRow& row : kAccountLayoutRows) count += row.layout->KeepsModelCatalog() ? 1 : 0;
  return count;
}
static_assert(ModelCatalogVendorCount() <= 1, "the catalogs by account are one vendor's");

}  // namespace

const IAccountLayout& AccountLayouts::For(HarnessId vendor) {
  return *kAccountLayoutRows.at(static_cast<size_t>(vendor)).layout;
}

std::optional<HarnessId> AccountLayouts::ModelCatalogVendor() {
  for (const AccountLayoutRow& row : kAccountLayoutRows) {
    if (row.layout->KeepsModelCatalog()) return row.harness;
  }
  return std::nullopt;
}

}  // namespace drav
