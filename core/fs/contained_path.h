#pragma once

// Path rules for directories the daemon owns and for repository-relative
// paths that come from a repository the daemon does not control. Deciding
// "inside" is ordinal and case-sensitive, as Linux file systems are; only
// EnsureSeparateRoots ignores case, where that refuses more.

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace drav {

// An error whose reason and message are `code`; with a value, the message is
// `code` + ": " + value ("borrowed_snapshot_path_escape: a/..") and the value
// is the error's subject.
Error ReasonRefusal(std::string_view code);
Error ReasonRefusal(std::string_view code, std::string_view value);

struct ContainedPaths {
  // True when `path` equals `root` or lies below it (both in NFC; trailing
  // "/" of the root ignored). Compares text only.
  static bool IsAtOrUnder(std::string_view path, std::string_view root);
  // The full path with the links of its deepest existing ancestor resolved
  // and the missing tail appended as written; a chain of links too long
  // refuses with "borrowed_snapshot_path_link_chain_too_deep".
  static Result<std::string> ResolveDeepestExisting(std::string_view path);
  // Refuses "borrowed_snapshot_root_inside_source" when the snapshot root
  // lies in the source, literally or through links (letter case ignored).
  static Result<void> EnsureSeparateRoots(std::string_view source, std::string_view snapshot_root);
  // `path` when it is a clean relative path in NFC: no empty, ".", ".." or
  // ".git" (any case) piece, no "\", CR or LF, no leading "/".
  static Result<std::string> NormalizeRelativePath(std::string_view path);
  // Refuses "borrowed_snapshot_symlink_unsupported: " + relative at the first
  // existing piece below `root` that is a link.
  static Result<void> EnsureNoLinkedComponents(std::string_view root, std::string_view relative);
  // The full path of root/relative when it lies strictly below `root`;
  // "borrowed_snapshot_path_escape: " + relative otherwise.
  static Result<std::string> ContainedPath(std::string_view root, std::string_view relative);
};

}  // namespace drav
