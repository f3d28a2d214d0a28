#pragma once

// Which policy seam judges the calls a vendor's hooks post to the bridge.
// Each vendor's seam is chosen by its row in
// vendor_tables/hook_policy_seam_table.h, one row a harness; a vendor whose
// hooks do not post to the bridge has the row of none.

#include <optional>
#include <string_view>

#include "core/policy/hosted_policy_seam.h"

namespace drav {

class IHookPolicySeams {
 public:
  virtual ~IHookPolicySeams() = default;
  // The seam of `vendor` (its exact id); none for a vendor without hooks on
  // the bridge and for an id that names no harness.
  virtual IHostedPolicySeam* For(std::string_view vendor) const = 0;
};

}  // namespace drav
