#pragma once

// Snapshots of a working tree: HEAD, the lengths of the HEAD and stash
// reflogs, and every `git status` path with a content stamp, taken within a
// time budget and the bounds of tracking; a snapshot says `truncated`
// whenever it is incomplete. The span writer takes the opening snapshot of a
// span with the same rules, so the stamps are a format shared between
// processes:
//   "link:<target>"                       a symbolic link
//   "sha256:<hex of the contents>"        a file of at most FileBytes
//   "stat:<length>:<ticks>"               a larger file; ticks of 100 ns of
//                                         its last write since 0001-01-01 UTC
//   "submodule:<hex>"                     a nested repository: SHA-256 of its
//                                         head, status and stamps

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/workspace/workspace_budget.h"
#include "core/workspace/workspace_git.h"
#include "core/workspace/workspace_records.h"

namespace drav {

class WorkspaceSnapshotter {
 public:
  // Stamps the paths of one snapshot within the bounds and the snapshot's
  // time left; used by one flow at a time.
  class Hasher {
   public:
    // Both outlive the hasher.
    Hasher(const WorkspaceBounds& bounds, const WorkspaceBudget& budget) : bounds_(bounds), budget_(budget) {}

    // The stamp of the file or link at `path`; none for a directory, a
    // missing or unreadable path, or once the bounds are spent. Opens
    // without following a link, so a file swapped for a link after the check
    // gets no stamp.
    std::optional<std::string> Hash(const std::string& path);

    bool truncated() const { return truncated_; }
    void MarkTruncated() { truncated_ = true; }
    std::chrono::nanoseconds Left() const { return budget_.Left(); }

   private:
    void Exhaust() { exhausted_ = truncated_ = true; }

    const WorkspaceBounds& bounds_;
    const WorkspaceBudget& budget_;
    int32_t paths_ = 0;
    int64_t bytes_ = 0;
    bool exhausted_ = false;
    bool truncated_ = false;
  };

  // `git` outlives the snapshotter.
  WorkspaceSnapshotter(const WorkspaceGit& git, WorkspaceBounds bounds = {}) : git_(git), bounds_(bounds) {}

  // None when `git status` itself fails.
  boost::asio::awaitable<std::optional<WorkspaceSnapshot>> TakeAsync(std::string root,
                                                                     std::chrono::nanoseconds budget) const;

  // A plain relative path: not empty, not absolute, no empty, "." or ".."
  // segment between "/" or "\".
  static bool IsInside(std::string_view path);
  // The status code says the path is missing from the working tree.
  static bool IsAbsentFromTree(std::string_view code);

  // The length of `reference`'s reflog; 0 without such a reference, -1 when
  // it cannot be told.
  boost::asio::awaitable<int32_t> ReflogLengthAsync(std::string root, std::string reference,
                                                    std::chrono::nanoseconds timeout) const;
  // The stamp of the nested repository at `directory`; none (and the hasher
  // truncated) when its status cannot be read whole.
  boost::asio::awaitable<std::optional<std::string>> SubmoduleStampAsync(std::string directory, Hasher& hasher) const;

  const WorkspaceGit& git() const { return git_; }
  const WorkspaceBounds& bounds() const { return bounds_; }

  // Ticks of 100 ns since 0001-01-01T00:00:00 UTC.
  static int64_t TicksOf(int64_t unix_nanos) { return unix_nanos / 100 + 621'355'968'000'000'000; }

 private:
  const WorkspaceGit& git_;
  WorkspaceBounds bounds_;
};

}  // namespace drav
