/*
 * Makes a fresh set of launch parts on every call, so two terminal factories share no review
 * plans, only what the caller passes in.
 */
#include "daemon/host/pty_launch_parts.h"

#include "daemon/host/account_choice.h"

namespace drav {

PtyLaunchParts DaemonPtyLaunchParts(WorktreeManager& worktrees, const std::string& home) {
  return PtyLaunchParts{.reviews = MakeShared<ReviewLaunchPlans>(),
                        .workspace = MakeShared<PipelineWorkspace>(worktrees),
                        .account_homes = MakeShared<AccountVendorHomes>(home),
                        .person_text = MakeShared<PersonRowClassifier>()};
}

}  // namespace drav
