#include "daemon/host/pty_launch_parts.h"

namespace drav {

Result<std::optional<std::string>> NoAccountHomes::Apply(EnvironmentMap&, std::string_view vendor,
                                                         const ResolvedAccount&) const {
  return Error::Make(PtyLaunchPartsReason::kAccountHomesUnavailable,
                     "account_homes_unavailable: this daemon cannot point " + std::string(vendor) +
                         " at an account's own directory, so the launch is refused rather than run under the "
                         "default account.");
}

PtyLaunchParts DaemonPtyLaunchParts(WorktreeManager& worktrees) {
  return PtyLaunchParts{.reviews = MakeShared<ReviewLaunchPlans>(),
                        .workspace = MakeShared<PipelineWorkspace>(worktrees),
                        .account_homes = MakeShared<NoAccountHomes>(),
                        .person_text = MakeShared<PersonRowClassifier>()};
}

}  // namespace drav
