#pragma once

// File-tree steps inside directories the daemon owns, none of which ever
// follows a symbolic link out of the directory it was asked to work in:
// entries are examined with lstat, a link is always handled as a link and
// never entered, new files are created exclusively with 0600, owner-only
// directories are 0700, and moves never replace what is at the target.
// Names are compared ordinally (case-sensitive), as Linux file systems do.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/cancellation.h"
#include "core/base/error.h"

namespace drav {

struct ContainedTree {
  // Makes every directory between `root` and the parent of `path` a real
  // directory: a file in the way is deleted, a link refuses with
  // "borrowed_snapshot_destination_symlink_unsupported: " + that directory.
  // "borrowed_snapshot_parent_missing: " / "borrowed_snapshot_parent_outside_root: "
  // + path when `path` has no parent or does not lie below `root`.
  static Result<void> EnsureParentDirectories(std::string_view root, std::string_view path);
  // Refuses a link at `path`; anything else there is left for the caller.
  static Result<void> EnsureDestinationLeafNoFollow(const std::string& path);
  // Creates the directory (and missing parents) owner-only and tightens an
  // existing one to 0700; a link or non-directory there refuses with
  // "borrowed_snapshot_review_context_unsafe_storage_path: " + path.
  static Result<void> CreateOwnerOnlyDirectory(const std::string& path);
  // A new file (an existing one, or a link there, fails: EEXIST) with 0600,
  // holding `bytes`, synced to disk.
  static Result<void> WriteOwnerOnlyFile(const std::string& path, std::string_view bytes);
  // Deletes `path` and everything below it; a link is removed, never followed.
  static Result<void> DeleteTreeNoFollow(const std::string& path);
  // Makes `destination` hold what `source` holds (nothing when `source` is
  // empty) while every directory on the way from `destination` to `keep`
  // stays the same directory (same inode): a process working there keeps
  // seeing the tree. Entries are moved with RENAME_NOREPLACE.
  static Result<void> ReplaceTreeContentsNoFollow(const std::string& destination, const std::string& source,
                                                  const std::string& keep);
  // Prunes `root` to the accepted relative file paths: links always go,
  // directories left empty go, the top-level ".git" stays.
  static Result<void> RemoveFilesOutsideManifest(const std::string& root, const std::set<std::string>& accepted,
                                                 bool case_sensitive, const CancelToken& cancel);
  // The first link met walking `relative` down from `root` (the link itself),
  // the full walked path when there is none, "" once a piece is missing.
  static std::string FirstRemovableComponent(std::string_view root, std::string_view relative);
  static bool IsLink(const std::string& path);
  // A link is removed as a link, a directory as a tree, anything else unlinked.
  static Result<void> Unlink(const std::string& path);
};

}  // namespace drav
