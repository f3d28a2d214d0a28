// The policy seam each vendor's hook calls go through: Claude Code's and
// Codex's own, and none for every vendor whose hooks do not post to the
// bridge, which is exactly the vendors without hook rules.

#include "daemon/permissions/vendor_tables/hook_policy_seam_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/contracts/vendor_facts.h"
#include "daemon/permissions/hook_vendor_rules.h"
#include "tests/support/permission_bridge_doubles.h"

namespace drav {
namespace {

TEST(HookPolicySeamTableTest, EachHookVendorHasItsOwnSeamAndNoOtherVendorHasOne) {
  testing_support::ScriptedPolicySeam claude;
  testing_support::ScriptedPolicySeam codex;
  const HookPolicySeamTable table({.claude = claude, .codex = codex});
  struct Case {
    std::string vendor;
    IHostedPolicySeam* seam;
  };
  std::vector<Case> cases;
  for (const HarnessNameRow& row : kHarnessNameRows) {
    IHostedPolicySeam* expected = nullptr;
    if (row.id == HarnessId::kClaude) expected = &claude;
    if (row.id == HarnessId::kCodex) expected = &codex;
    cases.push_back({std::string(row.vendor_id), expected});
  }
  // The routes name their vendor exactly, as the hook rules are looked up.
  cases.push_back({"CODEX", nullptr});
  cases.push_back({"claudex", nullptr});
  cases.push_back({"", nullptr});
  for (const Case& c : cases) {
    SCOPED_TRACE("vendor \"" + c.vendor + "\"");
    EXPECT_EQ(table.For(c.vendor), c.seam);
    EXPECT_EQ(table.For(c.vendor) != nullptr, HookVendorRules::For(c.vendor).has_value())
        << "a seam exactly for the vendors whose hooks post to the bridge";
  }
}

}  // namespace
}  // namespace drav
