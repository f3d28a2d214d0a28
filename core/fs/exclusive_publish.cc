/*
 * Gives a file a new name through kernel calls that fail when the name is taken, so checking and
 * claiming it are one step. A taken name comes back as false, other failures as an error.
 */
#include "core/fs/exclusive_publish.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace drav {

Result<bool> ExclusivePublish::TryMove(const std::string& temporary, const std::string& target) {
  if (::link(temporary.c_str(), target.c_str()) == 0) {
    ::unlink(temporary.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  // No hard links here (some file systems): a rename that refuses to replace.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Saved because lstat below may overwrite errno.
  int err = errno;
  if (err == EEXIST) return false;
  // EIO with something standing at the target counts as a taken name.
  if (struct stat st; err == EIO && ::lstat(target.c_str(), &st) == 0) return false;
  return Error::FromErrno(err, "Cannot publish", target);
}

Result<bool> ExclusivePublish::TryRename(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int err = errno;
  if (err == EEXIST) return false;
  return Error::FromErrno(err, "Cannot rename", source);
}

}  // namespace drav
