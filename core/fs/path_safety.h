#pragma once

// Path primitives for paths that users, agents and vendor programs control:
// resolution of symbolic links (with loop limits), containment, and the
// profile's allowed and excluded path lists. Paths are POSIX paths with "/"
// as separator. Comparisons are exact (case-sensitive), as the file systems
// the daemon runs on are.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/fs/path_text.h"

namespace drav {

// When `path` is a symbolic link, the full path of the last entry of its
// link chain (which need not exist); `path` itself (made full) when it is
// not a link. None when the chain loops, is longer than 40 links or a link
// cannot be read.
std::optional<std::string> FinalLinkTarget(std::string_view path);

// Real-path resolution that, unlike realpath(3), accepts missing components:
// a path that does not exist yet resolves to where it would be.
struct CanonicalPath {
  static constexpr int kMaxLinks = 40;

  // Relative paths are taken from the current directory. Fails with ELOOP
  // after 40 links (the error's path is then the partly resolved path: the
  // link just met joined with the segments not yet taken), or with the error
  // of a component that cannot be examined (EACCES).
  static Result<std::string> TryResolve(std::string_view path);
  static Result<std::string> RealPath(std::string_view absolute_path);

  // True when the real path of `path` equals the real path of `root` or lies
  // under it; false when either cannot be resolved.
  static bool IsWithin(std::string_view path, std::string_view root);
};

// The full path with every link along it replaced by its final target; ".."
// is removed textually first. Failures leave the path (or the link) as it is.
struct PhysicalPath {
  static constexpr int kMaxLinks = 40;
  static std::string Of(std::string_view path);
};

// The profile's allowed and excluded path lists. An entry covers itself and
// everything under it; "~" stands for the home directory.
struct PathExclusion {
  static constexpr int kMaxDepth = 32;

  // True when `allowed` is non-empty and the path lies under none of its
  // entries (a blank path is outside).
  static bool IsOutsideAllowlist(std::string_view path, std::span<const std::string> allowed,
                                 std::string_view home);
  // True when the path lies under one of the entries.
  static bool IsExcluded(std::string_view path, std::span<const std::string> excluded,
                         std::string_view home);
  // "~" expanded, made full, links to directories resolved, trailing "/"
  // removed. An empty path stays empty.
  static std::string Normalize(std::string_view path, std::string_view home);
  // True when `child` is `parent` or lies under it.
  static bool Contains(std::string_view parent, std::string_view child);
};

// Why a path cannot be created.
struct PathEvidence {
  // True when a link or a non-directory stands where the path or one of its
  // missing ancestors should be.
  static bool PathBlockedByFileOrLink(std::string_view path);
  // True when the path itself is a symbolic link (unreadable: false).
  static bool IsLink(std::string_view path);
  // The first prefix of the absolute `path`, walked from "/" component by
  // component up to and including its last, that is a symbolic link; none
  // when no existing prefix is one.
  static std::optional<std::string> FirstLinkOnPath(std::string_view absolute_path);
};

}  // namespace drav
