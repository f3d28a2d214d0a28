/*
 * Keeps checkouts in an ordered set: adding the same path twice leaves one entry, and a single
 * removal clears it.
 */
#include "daemon/worktrees/checkouts_of_this_run.h"

#include "core/fs/path_safety.h"

namespace drav {

void CheckoutsOfThisRun::Add(std::string_view path) { paths_.insert(PhysicalPath::Of(path)); }

void CheckoutsOfThisRun::Remove(std::string_view path) { paths_.erase(PhysicalPath::Of(path)); }

std::vector<std::string> CheckoutsOfThisRun::Paths() const { return {paths_.begin(), paths_.end()}; }

}  // namespace drav
