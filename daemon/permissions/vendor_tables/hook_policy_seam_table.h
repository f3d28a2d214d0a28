#pragma once

// The policy seam of every vendor whose hooks post to the bridge: Claude
// Code's, which also hears what the session's transcripts declared, and
// Codex's, which judges a call alone. The table holds one row a harness, in
// harness order, so that a vendor without its row does not compile.

#include <array>
#include <string_view>

#include "core/contracts/vendor_facts.h"
#include "core/policy/hosted_policy_seam.h"
#include "daemon/permissions/hook_policy_seams.h"

namespace drav {

class HookPolicySeamTable final : public IHookPolicySeams {
 public:
  // The seams the rows choose from; each must outlive the table.
  struct Seams {
    IHostedPolicySeam& claude;
    IHostedPolicySeam& codex;
  };

  explicit HookPolicySeamTable(Seams seams);
  HookPolicySeamTable(const HookPolicySeamTable&) = delete;
  HookPolicySeamTable& operator=(const HookPolicySeamTable&) = delete;

  IHostedPolicySeam* For(std::string_view vendor) const override;

 private:
  // Null in the row of a vendor without hooks on the bridge.
  std::array<IHostedPolicySeam*, kHarnessCount> seams_{};
};

}  // namespace drav
