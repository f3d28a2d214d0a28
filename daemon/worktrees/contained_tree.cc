/*
 * Builds, prunes and replaces file trees while treating a symbolic link as an entry of its own and
 * not as a way in. Paths are classified with lstat first, and the kind decides between refusing,
 * unlinking, descending and moving; directories are listed through a descriptor opened with
 * O_NOFOLLOW. Refusals carry a reason and the path, system failures carry errno. Nothing is rolled
 * back, so a failure or cancellation halfway leaves the steps already taken in place.
 */
#include "daemon/worktrees/contained_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/ascii_text.h"
#include "core/fs/contained_path.h"
#include "core/fs/no_follow_tree.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/fs/unique_fd.h"

namespace drav {

namespace {

enum class Kind { kMissing, kLink, kDirectory, kOther };

// A link to a directory is kLink, not kDirectory, and any lstat failure comes back as kMissing.
Kind KindOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return Kind::kMissing;
  if (S_ISLNK(info.st_mode)) return Kind::kLink;
  if (S_ISDIR(info.st_mode)) return Kind::kDirectory;
  return Kind::kOther;
}

// The names in a directory opened without following a link.
Result<std::vector<std::string>> ListNoFollow(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "Cannot open directory", directory);
  // On success the DIR owns the descriptor and closedir closes it. On failure it is still open
  // here, and errno is saved first because close may change it.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return Error::FromErrno(err, "Cannot open directory", directory);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, so errno is cleared before each call
    // to tell them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Error::FromErrno(err, "Cannot list directory", directory);
  return names;
}

// The kernel itself refuses an existing target with EEXIST, so there is no gap between a check and
// the move. As a rename, it cannot cross file systems.
Result<void> MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Error::FromErrno(errno, "Cannot move to", to);
  }
  return {};
}

std::string Lower(std::string_view text) { return ToLowerAscii(text); }

// Whether the entry is gone afterwards.
Result<bool> RemoveUnaccepted(const std::string& root, const std::string& relative,
                              const std::set<std::string>& accepted, bool case_sensitive, const CancelToken& cancel) {
  if (cancel.IsCancelled()) return Error::Cancelled();
  const std::string path = JoinPath(root, relative);
  switch (KindOf(path)) {
    case Kind::kMissing:
      return true;
    case Kind::kLink:
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "Cannot delete", path);
      return true;
    case Kind::kDirectory: {
      Result<std::vector<std::string>> names = ListNoFollow(path);
      if (!names) return names.error();
      for (const std::string& name : *names) {
        Result<bool> gone = RemoveUnaccepted(root, relative + "/" + name, accepted, case_sensitive, cancel);
        if (!gone) return gone.error();
      }
      // The directory is listed again once its children are handled, and only an empty one is
      // removed. With "src/a.cc" accepted, "src/b.cc" goes and "src" stays, while a "tmp" holding
      // no accepted file goes whole.
      Result<std::vector<std::string>> left = ListNoFollow(path);
      if (!left) return left.error();
      if (left->empty() && ::rmdir(path.c_str()) != 0) return Error::FromErrno(errno, "Cannot delete", path);
      return left->empty();
    }
    case Kind::kOther: {
      // When case is ignored the set must already hold lower-case paths;
      // RemoveFilesOutsideManifest prepares it that way.
      const bool keep = accepted.contains(case_sensitive ? relative : Lower(relative));
      if (keep) return false;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "Cannot delete", path);
      return true;
    }
  }
  return false;
}

}  // namespace

Result<void> ContainedTree::EnsureParentDirectories(std::string_view root, std::string_view path) {
  std::string boundary = FullPath(root);
  while (boundary.size() > 1 && boundary.back() == '/') boundary.pop_back();
  const std::string full = FullPath(path);
  if (full == "/") return ReasonRefusal("borrowed_snapshot_parent_missing", path);
  std::vector<std::string> missing;
  std::string current = ParentPath(full);
  for (;;) {
    // The boundary is tested before "/", so a root of "/" works. A `path` equal to a deeper root
    // starts above it, climbs to "/" and is refused.
    if (current == boundary) break;
    if (current == "/" || current.empty()) return ReasonRefusal("borrowed_snapshot_parent_outside_root", path);
    missing.push_back(current);
    current = ParentPath(current);
  }
  // The list runs from the deepest directory up, so it is walked backwards: root "/w" and path
  // "/w/a/b/f" give "/w/a" first, then "/w/a/b".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string& directory = *it;
    Kind kind = KindOf(directory);
    if (kind == Kind::kLink) return ReasonRefusal("borrowed_snapshot_destination_symlink_unsupported", directory);
    if (kind == Kind::kOther && ::unlink(directory.c_str()) != 0) {
      return Error::FromErrno(errno, "Cannot delete", directory);
    }
    if (kind != Kind::kDirectory && ::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
      return Error::FromErrno(errno, "Cannot create", directory);
    }
    // Since mkdir tolerates EEXIST, another process may have put something here after the first
    // look; the second look refuses anything but a real directory.
    if (KindOf(directory) != Kind::kDirectory) {
      return ReasonRefusal("borrowed_snapshot_destination_symlink_unsupported", directory);
    }
  }
  return {};
}

Result<void> ContainedTree::EnsureDestinationLeafNoFollow(const std::string& path) {
  if (KindOf(path) == Kind::kLink) return ReasonRefusal("borrowed_snapshot_destination_symlink_unsupported", path);
  return {};
}

Result<void> ContainedTree::CreateOwnerOnlyDirectory(const std::string& path) {
  const Kind kind = KindOf(path);
  if (kind == Kind::kLink || kind == Kind::kOther) {
    return ReasonRefusal("borrowed_snapshot_review_context_unsafe_storage_path", path);
  }
  return OwnerOnlyDirectory::Ensure(path);
}

Result<void> ContainedTree::WriteOwnerOnlyFile(const std::string& path, std::string_view bytes) {
  Result<UniqueFd> file = OwnerOnlyFile::CreateNew(path);
  if (!file) return file.error();
  size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than asked or be interrupted by a signal, so the loop resumes
    // from `written`.
    const ssize_t n = ::write(file->get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "Cannot write", path);
    written += static_cast<size_t>(n);
  }
  if (::fsync(file->get()) != 0) return Error::FromErrno(errno, "Cannot sync", path);
  return {};
}

Result<void> ContainedTree::DeleteTreeNoFollow(const std::string& path) { return NoFollowTree::Delete(path); }

// Works down the kept path one level at a time. For destination "/d", source "/s" and keep
// "/d/a/b", it swaps everything in "/d" except "a", then everything in "/d/a" except "b" from
// "/s/a", then all of "/d/a/b" from "/s/a/b". A `keep` equal to the destination needs one level
// only. Entries are moved, so the source does not keep them.
Result<void> ContainedTree::ReplaceTreeContentsNoFollow(const std::string& destination, const std::string& source,
                                                        const std::string& keep) {
  std::vector<std::string> kept;
  const std::string base = FullPath(destination);
  const std::string kept_full = FullPath(keep);
  if (kept_full != base) {
    // The trailing slash keeps "/d2/x" from passing as a path below "/d".
    const std::string prefix = base == "/" ? base : base + "/";
    if (!kept_full.starts_with(prefix)) return ReasonRefusal("borrowed_snapshot_path_escape", keep);
    kept = SplitPath(std::string_view(kept_full).substr(prefix.size()));
  }
  std::string to = base;
  std::string from = source.empty() ? std::string() : FullPath(source);
  for (size_t level = 0;; ++level) {
    const std::string* kept_name = level < kept.size() ? &kept[level] : nullptr;
    Result<std::vector<std::string>> present = ListNoFollow(to);
    if (!present) return present.error();
    // Old entries go first, because MoveNoReplace fails on a name that is still taken.
    for (const std::string& name : *present) {
      if (kept_name != nullptr && name == *kept_name) continue;
      if (Result<void> deleted = NoFollowTree::Delete(JoinPath(to, name)); !deleted) return deleted.error();
    }
    if (!from.empty() && KindOf(from) == Kind::kDirectory) {
      Result<std::vector<std::string>> incoming = ListNoFollow(from);
      if (!incoming) return incoming.error();
      for (const std::string& name : *incoming) {
        if (kept_name != nullptr && name == *kept_name) continue;
        if (Result<void> moved = MoveNoReplace(JoinPath(from, name), JoinPath(to, name)); !moved) return moved.error();
      }
    }
    if (kept_name == nullptr) return {};
    const std::string next = JoinPath(to, *kept_name);
    // A kept name that is missing or no directory has no inode to preserve, so a fresh directory
    // takes its place.
    const Kind kind = KindOf(next);
    if (kind == Kind::kLink || kind == Kind::kOther) {
      if (::unlink(next.c_str()) != 0) return Error::FromErrno(errno, "Cannot delete", next);
    }
    if (kind != Kind::kDirectory && ::mkdir(next.c_str(), 0700) != 0) return Error::FromErrno(errno, "Cannot create", next);
    to = next;
    if (!from.empty()) {
      from = JoinPath(from, *kept_name);
      // Once the source lacks this directory, the levels below are emptied and get nothing new.
      if (KindOf(from) != Kind::kDirectory) from.clear();
    }
  }
}

Result<void> ContainedTree::RemoveFilesOutsideManifest(const std::string& root, const std::set<std::string>& accepted,
                                                       bool case_sensitive, const CancelToken& cancel) {
  std::set<std::string> keys;
  for (const std::string& path : accepted) keys.insert(case_sensitive ? path : Lower(path));
  Result<std::vector<std::string>> names = ListNoFollow(root);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    // The entry is passed over whatever its kind; a ".git" deeper down is pruned like anything
    // else.
    if (name == ".git") continue;
    if (cancel.IsCancelled()) return Error::Cancelled();
    Result<bool> gone = RemoveUnaccepted(root, name, keys, case_sensitive, cancel);
    if (!gone) return gone.error();
  }
  return {};
}

// lstat on a long path follows links in its earlier parts, so the pieces are tested one by one
// from the top. If "a/b" is a link, "a/b/c" gives the path of "a/b", and deleting that removes the
// link, not what lies behind it.
std::string ContainedTree::FirstRemovableComponent(std::string_view root, std::string_view relative) {
  std::string current = FullPath(root);
  for (const std::string& piece : SplitPath(relative)) {
    current = JoinPath(current, piece);
    const Kind kind = KindOf(current);
    if (kind == Kind::kMissing) return {};
    if (kind == Kind::kLink) return current;
  }
  return current;
}

bool ContainedTree::IsLink(const std::string& path) { return KindOf(path) == Kind::kLink; }

Result<void> ContainedTree::Unlink(const std::string& path) {
  switch (KindOf(path)) {
    case Kind::kMissing:
      return {};
    case Kind::kDirectory:
      return NoFollowTree::Delete(path);
    case Kind::kLink:
    case Kind::kOther:
      // An entry that vanished after the lstat is as good as removed.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno(errno, "Cannot delete", path);
      return {};
  }
  return {};
}

}  // namespace drav
