#pragma once

// Directories only the daemon's user may enter (0700) and files only it may
// read (0600), for credentials, sockets, logs and state.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/fs/file_modes.h"
#include "core/fs/unique_fd.h"

namespace drav {

enum class OwnerOnlyReason {
  // A directory that the group or others may use where only its owner should.
  kNotOwnerOnly,
  // A directory of another user, or a sticky or world-writable one, named where
  // a private directory is expected.
  kUnsafeDirectory,
};
constexpr std::string_view ReasonText(OwnerOnlyReason reason) {
  switch (reason) {
    case OwnerOnlyReason::kNotOwnerOnly:
      return "not_owner_only";
    case OwnerOnlyReason::kUnsafeDirectory:
      return "unsafe_directory";
  }
  return {};
}

struct OwnerOnlyDirectory {
  // Creates the directory and missing parents with 0700 (existing parents
  // keep their modes), then sets the directory itself to exactly 0700. An
  // existing directory that another user owns, or that is sticky or
  // world-writable, is refused ("unsafe_directory", naming it) and left as it
  // is.
  static Result<void> Ensure(const std::string& path);
  // Creates the directory and missing parents with 0700, then refuses (EPERM,
  // "'<path>' is mode <bits>, not owner-only.") a directory that the group
  // or others may use. An existing directory is checked, never repaired.
  // `refused_mode`, when given, receives the mode of a refused directory.
  static Result<void> CreateVerified(const std::string& path, mode_t* refused_mode = nullptr);
  // Creates every missing directory of `path` with 0700; existing ones keep
  // their modes (a directory that belongs to another program, such as a
  // vendor's home).
  static Result<void> CreateMissing(const std::string& path);
  // Creates the directory (missing parents with 0700) and sets it to exactly
  // 0700 whatever its mode was: a directory that only this program uses, such
  // as its lock directory. Anything but a real directory of the current user
  // in its place (a link, a file) is refused ("unsafe_directory").
  static Result<void> EnsureExclusive(const std::string& path);
};

struct OwnerOnlyFile {
  // A new file opened for writing, created with 0600; EEXIST when the path
  // already exists (a link there is not followed).
  static Result<UniqueFd> CreateNew(const std::string& path);
};

// The names of the set permission bits, ascending, comma-separated:
// 0755 gives "OtherExecute, OtherRead, GroupExecute, GroupRead, UserExecute,
// UserWrite, UserRead".
std::string DescribeMode(mode_t mode);

}  // namespace drav
