#pragma once

// The daemon's choice of a terminal launch's parts (Claude Code): the launch
// road's workspace and review plans, and named absences for the parts whose
// owners are not built yet.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/orchestrator/launch/pty_launch_workspace.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"

namespace drav {

class WorktreeManager;

enum class PtyLaunchPartsReason {
  // A launch for an account whose home this daemon cannot point the vendor at.
  kAccountHomesUnavailable,
};
constexpr std::string_view ReasonText(PtyLaunchPartsReason reason) {
  switch (reason) {
    case PtyLaunchPartsReason::kAccountHomesUnavailable:
      return "account_homes_unavailable";
  }
  return {};
}

// Accounts' homes are not applied: a launch for an account is refused
// rather than run under the vendor's default account.
class NoAccountHomes final : public IVendorAccountHomes {
 public:
  Result<std::optional<std::string>> Apply(EnvironmentMap& environment, std::string_view vendor,
                                           const ResolvedAccount& account) const override;
};

// The parts above; `worktrees` must outlive them.
PtyLaunchParts DaemonPtyLaunchParts(WorktreeManager& worktrees);

}  // namespace drav
