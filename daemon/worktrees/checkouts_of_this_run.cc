#include "daemon/worktrees/checkouts_of_this_run.h"

#include "daemon/worktrees/worktree_layout.h"

namespace drav {

void CheckoutsOfThisRun::Add(std::string_view path) { paths_.insert(NormalizePathKey(path)); }

void CheckoutsOfThisRun::Remove(std::string_view path) { paths_.erase(NormalizePathKey(path)); }

std::vector<std::string> CheckoutsOfThisRun::Paths() const { return {paths_.begin(), paths_.end()}; }

}  // namespace drav
