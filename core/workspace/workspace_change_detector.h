#pragma once

// The paths an agent created, edited or deleted between two snapshots of a
// repository: the status differences, and the commits and stashes made in
// between (the new entries of the HEAD and stash reflogs, each through
// `git diff-tree`), resolved against the disk. At most HistoryEntries reflog
// entries are walked; anything missed makes the result truncated.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/workspace/workspace_budget.h"
#include "core/workspace/workspace_git.h"
#include "core/workspace/workspace_records.h"

namespace drav {

class WorkspaceChangeDetector {
 public:
  // Path to the change types it was hinted, byte order.
  using Hints = std::map<std::string, std::set<std::string>, std::less<>>;

  // `git` outlives the detector.
  WorkspaceChangeDetector(const WorkspaceGit& git, WorkspaceBounds bounds = {}) : git_(git), bounds_(bounds) {}

  boost::asio::awaitable<WorkspaceDetection> DetectAsync(std::string root, const WorkspaceSnapshot& before,
                                                         const WorkspaceSnapshot& after,
                                                         std::chrono::nanoseconds budget) const;

  // The hints two status entries of one path imply.
  static void StatusHints(const std::string& root, const std::string& path, const WorkspaceEntry* before,
                          const WorkspaceEntry* after, Hints& hints);
  // The final type of a path: "delete" when hinted so and nothing is at the
  // path, else "create" when hinted so, else "edit".
  static std::string Resolve(const std::string& root, const std::string& path, const std::set<std::string>& hint);

  static bool IsNew(std::string_view code);
  static bool Exists(std::string_view code);

 private:
  // True when every git call succeeded.
  boost::asio::awaitable<bool> CommitHintsAsync(const std::string& root, int32_t count, Hints& hints,
                                                const WorkspaceBudget& left) const;
  boost::asio::awaitable<bool> StashHintsAsync(const std::string& root, int32_t count, Hints& hints,
                                               const WorkspaceBudget& left) const;
  boost::asio::awaitable<bool> TreeHintsAsync(const std::string& root, std::optional<std::string> parent,
                                              std::string commit, Hints& hints, const WorkspaceBudget& left) const;

  const WorkspaceGit& git_;
  WorkspaceBounds bounds_;
};

}  // namespace drav
