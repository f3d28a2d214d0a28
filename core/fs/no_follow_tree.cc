#include "core/fs/no_follow_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

namespace drav {
namespace {

Result<void> TreeFailure(int err, std::string_view what, std::string path) {
  return Error::FromErrno(err, what, std::move(path));
}

// Opens the directory `name` under `parent_fd` without following a link:
// null, with `err` set, when it is no directory or cannot be opened.
DIR* OpenDirectoryNoFollow(int parent_fd, const char* name, int& err) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    err = errno;
    if (fd >= 0) ::close(fd);
  }
  return dir;
}

// The open directories of a walk, from the tree's top down; those still
// open when the walk ends are closed.
struct OpenLevels {
  struct Level {
    DIR* dir;
    std::string name;  // in the parent level
  };
  std::vector<Level> levels;

  OpenLevels() = default;
  OpenLevels(const OpenLevels&) = delete;
  OpenLevels& operator=(const OpenLevels&) = delete;
  ~OpenLevels() {
    for (Level& level : levels) ::closedir(level.dir);
  }
};

// The top directory is listed to its end (readdir just answered null):
// it is closed and removed from its parent.
Result<void> LeaveLevel(OpenLevels& open, const std::string& path) {
  if (const int err = errno; err != 0) return TreeFailure(err, "Cannot list directory", path);
  std::string name = std::move(open.levels.back().name);
  ::closedir(open.levels.back().dir);
  open.levels.pop_back();
  if (!open.levels.empty() && ::unlinkat(::dirfd(open.levels.back().dir), name.c_str(), AT_REMOVEDIR) != 0) {
    const int err = errno;
    return TreeFailure(err, "Cannot delete directory", path + "/.../" + name);
  }
  return {};
}

// One entry of the top directory: a directory is entered, anything else
// unlinked.
Result<void> DeleteEntry(OpenLevels& open, const dirent& entry, const std::string& path) {
  std::string_view name = entry.d_name;
  if (name == "." || name == "..") return {};
  const int parent_fd = ::dirfd(open.levels.back().dir);
  struct stat entry_stat;
  if (::fstatat(parent_fd, entry.d_name, &entry_stat, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return TreeFailure(err, "Cannot examine", path + "/.../" + std::string(name));
  }
  if (S_ISDIR(entry_stat.st_mode)) {
    int err = 0;
    DIR* child = OpenDirectoryNoFollow(parent_fd, entry.d_name, err);
    if (child == nullptr) return TreeFailure(err, "Cannot open directory", path + "/.../" + std::string(name));
    open.levels.push_back({child, std::string(name)});
  } else if (::unlinkat(parent_fd, entry.d_name, 0) != 0 && errno != ENOENT) {
    const int err = errno;
    return TreeFailure(err, "Cannot delete", path + "/.../" + std::string(name));
  }
  return {};
}

}  // namespace

Result<void> NoFollowTree::Delete(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return TreeFailure(errno, "Cannot examine", path);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return TreeFailure(errno, "Cannot delete", path);
    return {};
  }

  // Walks the tree with *at calls on open directories, so a directory swapped
  // for a link meanwhile is never entered, and with an explicit stack, so a
  // deep tree cannot exhaust the call stack.
  int err = 0;
  DIR* root = OpenDirectoryNoFollow(AT_FDCWD, path.c_str(), err);
  if (root == nullptr) return TreeFailure(err, "Cannot open directory", path);
  OpenLevels open;
  open.levels.push_back({root, ""});
  while (!open.levels.empty()) {
    errno = 0;
    const dirent* entry = ::readdir(open.levels.back().dir);
    Result<void> step = entry == nullptr ? LeaveLevel(open, path) : DeleteEntry(open, *entry, path);
    if (!step) return step;
  }
  if (::rmdir(path.c_str()) != 0) return TreeFailure(errno, "Cannot delete directory", path);
  return {};
}

}  // namespace drav
