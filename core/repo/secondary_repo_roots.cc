#include "core/repo/secondary_repo_roots.h"

#include <algorithm>

#include "core/contracts/vendor_facts.h"
#include "core/git/git_repository.h"
#include "core/repo/repo_evidence_paths.h"

namespace drav {

bool SecondaryRepoRoots::Add(std::string_view directory) {
  std::optional<std::string> root = GitRepository::FindRoot(directory);
  if (!root || root == primary_root_ || roots_.size() >= capacity_) return false;
  if (std::find(roots_.begin(), roots_.end(), *root) != roots_.end()) return false;
  roots_.push_back(std::move(*root));
  return true;
}

void SecondaryRepoRoots::OnLine(std::string_view vendor, std::string_view line) {
  if (!HostedVendorTraits::Of(vendor).lines_name_touched_paths || IsFull()) return;
  for (const RepoEvidencePath& found : RepoEvidencePaths::ExtractClaudePaths(line)) {
    if (found.kind != RepoEvidenceKind::kMutation) continue;
    const std::string_view directory = RepoEvidencePaths::DirectoryOf(found.path);
    if (directory.empty()) continue;
    Add(directory);
    if (IsFull()) return;
  }
}

}  // namespace drav
