#include "core/repo/secondary_repo_roots.h"

#include <algorithm>

#include "core/git/git_repository.h"

namespace drav {

bool SecondaryRepoRoots::Add(std::string_view directory) {
  std::optional<std::string> root = GitRepository::FindRoot(directory);
  if (!root || root == primary_root_ || roots_.size() >= capacity_) return false;
  if (std::find(roots_.begin(), roots_.end(), *root) != roots_.end()) return false;
  roots_.push_back(std::move(*root));
  return true;
}

}  // namespace drav
