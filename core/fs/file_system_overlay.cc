/*
 * Merges one directory tree into another, adding what the target lacks. OverlayDirectory opens
 * both roots, OverlayOpen walks them level by level and CopyFile copies single files. Below the
 * roots everything is reached by name relative to an open directory, so a path component swapped
 * for a link cannot redirect the walk. The first error ends the merge, and what was added until
 * then stays.
 */
#include "core/fs/file_system_overlay.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/fs/unique_fd.h"

namespace drav {

namespace {

// `code` is an errno value, kept both as text in the message and as error.system for callers that
// test it.
Error OverlayError(int code, std::string_view what, const std::string& path) {
  Error error = Error::Make("overlay_failed", std::string(what) + " '" + path + "': " +
                                                  std::generic_category().message(code));
  error.system = std::error_code(code, std::generic_category());
  error.subject = path;
  return error;
}

Result<void> CopyFile(int source_dir, int target_dir, const char* name, mode_t source_mode,
                      const std::string& target_path) {
  UniqueFd in(openat(source_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return OverlayError(errno, "cannot open", target_path);
  // Only the owner's execute bit of the source counts: 0755 becomes 0700, while 0644 and 0640
  // become 0600.
  const mode_t mode = (source_mode & S_IXUSR) ? 0700 : 0600;
  // O_EXCL makes the kernel decide who creates the file, so one that appeared after the caller's
  // check is not overwritten.
  UniqueFd out(openat(target_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) {
    if (errno == EEXIST) return {};  // created meanwhile: the target wins
    return OverlayError(errno, "cannot create", target_path);
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return OverlayError(errno, "cannot read", target_path);
    }
    if (int failed = WriteAll(out.get(), std::string_view(buffer, static_cast<size_t>(n)))) {
      return OverlayError(failed, "cannot write", target_path);
    }
  }
  // The mode given to openat is cut by the process umask; this sets it exactly.
  if (fchmod(out.get(), mode) != 0) return OverlayError(errno, "cannot set the mode of", target_path);
  return {};
}

// `source_dir` and `target_dir` are open directories; paths only name them
// in errors.
Result<void> OverlayOpen(int source_dir, int target_dir, const std::string& target_path, int depth) {
  // The roots are depth 0, so directories 32 levels below them are still merged and one at level
  // 33 fails with ELOOP.
  if (depth > FileSystemOverlay::kMaxDepth) return OverlayError(ELOOP, "too deep at", target_path);
  // closedir closes the descriptor it was given, but source_dir is still needed for the lookups
  // below and belongs to the caller; hence a duplicate.
  const int listing_fd = dup(source_dir);
  if (listing_fd < 0) return OverlayError(errno, "cannot list", target_path);
  DIR* listing = fdopendir(listing_fd);
  if (listing == nullptr) {
    // Saved because close may overwrite errno.
    const int code = errno;
    close(listing_fd);
    return OverlayError(code, "cannot list", target_path);
  }
  // The names are gathered first so that the listing is closed before recursing; a level then
  // keeps only its directory descriptors open.
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(listing);

  for (const std::string& name : names) {
    const std::string child_path = target_path + "/" + name;
    struct stat source_stat {};
    if (fstatat(source_dir, name.c_str(), &source_stat, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return OverlayError(errno, "cannot examine the source of", child_path);
    }
    if (S_ISREG(source_stat.st_mode)) {
      struct stat target_stat {};
      // Whatever stands there counts as present, even a dangling link, because the link itself is
      // examined.
      if (fstatat(target_dir, name.c_str(), &target_stat, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (errno != ENOENT) return OverlayError(errno, "cannot examine", child_path);
      if (Result<void> copied = CopyFile(source_dir, target_dir, name.c_str(), source_stat.st_mode, child_path);
          !copied) {
        return copied;
      }
    } else if (S_ISDIR(source_stat.st_mode)) {
      UniqueFd source_child(openat(source_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!source_child.valid()) return OverlayError(errno, "cannot open the source of", child_path);
      struct stat git_stat {};
      // Checked before mkdirat, so a skipped directory leaves no empty one in the target. The
      // entry may be a file as well as a directory.
      if (fstatat(source_child.get(), ".git", &git_stat, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (mkdirat(target_dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
        return OverlayError(errno, "cannot create", child_path);
      }
      // An existing link or file in its place is refused here.
      UniqueFd target_child(openat(target_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!target_child.valid()) return OverlayError(errno, "cannot open", child_path);
      if (Result<void> merged = OverlayOpen(source_child.get(), target_child.get(), child_path, depth + 1); !merged) {
        return merged;
      }
    }
    // Links, sockets, devices and pipes are never copied.
  }
  return {};
}

}  // namespace

Result<void> FileSystemOverlay::OverlayDirectory(const std::string& source, const std::string& target) {
  // Creates only the last component; the parent of `target` must exist.
  if (mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) return OverlayError(errno, "cannot create", target);
  UniqueFd target_dir(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target_dir.valid()) return OverlayError(errno, "cannot open", target);
  UniqueFd source_dir(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source_dir.valid()) return OverlayError(errno, "cannot open the source", source);
  return OverlayOpen(source_dir.get(), target_dir.get(), target, 0);
}
}  // namespace drav
