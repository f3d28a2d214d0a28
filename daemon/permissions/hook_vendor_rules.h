#pragma once

// What the bridge does differently for each vendor whose hooks post to it:
// which routes its hooks take, what its reply carries, how its settled
// calls are matched and whether it has a reviewer of its own (the policy
// seam that judges its calls is its row of
// vendor_tables/hook_policy_seam_table.h). One row per hook vendor, keyed by
// harness id; a vendor without a row has no hooks on the bridge, and every
// route refuses it.

#include <optional>
#include <string_view>

#include "core/contracts/vendor_facts.h"
#include "core/json/values.h"

namespace drav {

struct HookVendorRules {
  // The input a settled call of the vendor is matched by.
  using MatchKeyFn = json::JsonElement (*)(std::string_view tool_name, const json::JsonElement& input);

  HarnessId harness;
  // Its hooks also report its subagents' starts and stops.
  bool subagent_hooks = false;
  // An allow answers with the permissions to remember and the updated
  // input, and an allowed call with an updated input runs with that input.
  bool replies_with_updates = false;
  MatchKeyFn match_key = nullptr;  // never null in a row
  // An agent whose approvals reviewer is "auto_review" has the vendor's own
  // reviewer decide what no policy of ours decided.
  bool own_auto_review = false;
  // A reviewer may run the read-only review tools by their bare names too,
  // not only as MCP tools.
  bool bare_review_tools = false;

  // The vendor's row; none when its hooks do not post to the bridge.
  static std::optional<HookVendorRules> For(std::string_view vendor);
};

}  // namespace drav
