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
  struct Level {
    DIR* dir;
    std::string name;  // in the parent level
  };
  std::vector<Level> stack;
  auto close_all = [&] {
    for (Level& level : stack) ::closedir(level.dir);
  };
  int root_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return TreeFailure(errno, "Cannot open directory", path);
  DIR* root = ::fdopendir(root_fd);
  if (root == nullptr) {
    int err = errno;
    ::close(root_fd);
    return TreeFailure(err, "Cannot open directory", path);
  }
  stack.push_back({root, ""});

  while (!stack.empty()) {
    Level& top = stack.back();
    errno = 0;
    dirent* entry = ::readdir(top.dir);
    if (entry == nullptr) {
      if (errno != 0) {
        int err = errno;
        close_all();
        return TreeFailure(err, "Cannot list directory", path);
      }
      std::string name = std::move(top.name);
      ::closedir(top.dir);
      stack.pop_back();
      if (!stack.empty() && ::unlinkat(::dirfd(stack.back().dir), name.c_str(), AT_REMOVEDIR) != 0) {
        int err = errno;
        close_all();
        return TreeFailure(err, "Cannot delete directory", path + "/.../" + name);
      }
      continue;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int parent_fd = ::dirfd(top.dir);
    struct stat entry_stat;
    if (::fstatat(parent_fd, entry->d_name, &entry_stat, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      int err = errno;
      close_all();
      return TreeFailure(err, "Cannot examine", path + "/.../" + std::string(name));
    }
    if (S_ISDIR(entry_stat.st_mode)) {
      int child_fd = ::openat(parent_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      DIR* child = child_fd < 0 ? nullptr : ::fdopendir(child_fd);
      if (child == nullptr) {
        int err = errno;
        if (child_fd >= 0) ::close(child_fd);
        close_all();
        return TreeFailure(err, "Cannot open directory", path + "/.../" + std::string(name));
      }
      stack.push_back({child, std::string(name)});
    } else if (::unlinkat(parent_fd, entry->d_name, 0) != 0 && errno != ENOENT) {
      int err = errno;
      close_all();
      return TreeFailure(err, "Cannot delete", path + "/.../" + std::string(name));
    }
  }
  if (::rmdir(path.c_str()) != 0) return TreeFailure(errno, "Cannot delete directory", path);
  return {};
}

}  // namespace drav
