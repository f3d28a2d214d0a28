#pragma once

// The checkout an agent works in, as launches, start contexts and clean-up
// see it. Only borrowed directories are described by this daemon so far: an
// owned worktree, snapshot or scratch workspace is made by the worktree
// manager, which is not part of it yet.

#include <optional>
#include <string>

namespace drav {

struct WorktreeInfo {
  std::string path;
  std::optional<std::string> branch;
  std::optional<std::string> source_repo;
  bool is_standalone = false;
  std::optional<std::string> fetched_ref;
  std::optional<std::string> snapshot_root;
  std::optional<std::string> review_context_root;
  std::optional<std::string> git_relative_cwd;
  bool owns_branch = false;

  bool operator==(const WorktreeInfo&) const = default;

  // A directory of the person's own: the path itself, no branch, nothing
  // owned, so clean-up never removes it.
  static WorktreeInfo Borrowed(std::string path) {
    WorktreeInfo info;
    info.path = std::move(path);
    return info;
  }
};

}  // namespace drav
