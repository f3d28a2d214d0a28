#pragma once

// The checkout an agent works in, as launches, start contexts and clean-up
// see it: a linked worktree cut inside the user's repository, a standalone
// snapshot, or a directory of the person's own worked in place.

#include <optional>
#include <string>

#include "daemon/worktrees/review_context_manifest.h"

namespace drav {

struct WorktreeInfo {
  std::string path;
  // Empty or none for a detached worktree.
  std::optional<std::string> branch;
  // The repository as the caller named it.
  std::optional<std::string> source_repo;
  // A copy with a repository of its own, not a git worktree.
  bool is_standalone = false;
  // The review ref fetched for this worktree, deleted with it.
  std::optional<std::string> fetched_ref;
  std::optional<std::string> snapshot_root;
  std::optional<std::string> review_context_root;
  std::optional<BorrowedReviewContextGeneration> review_context_generation;
  std::optional<std::string> git_relative_cwd;
  // Removing the worktree may delete `branch`.
  bool owns_branch = false;

  bool operator==(const WorktreeInfo&) const = default;

  // A directory of the person's own: the path itself, no branch, nothing
  // owned, so clean-up never removes it.
  static WorktreeInfo Borrowed(std::string path) {
    WorktreeInfo info;
    info.path = std::move(path);
    return info;
  }
  // A worktree the daemon cut without a branch of its own.
  static WorktreeInfo Detached(std::string path, std::string source_repo) {
    WorktreeInfo info;
    info.path = std::move(path);
    info.branch = std::string();
    info.source_repo = std::move(source_repo);
    return info;
  }
  std::string BranchName() const { return branch.value_or(""); }
  std::string SourceRepo() const { return source_repo.value_or(path); }
};

}  // namespace drav
