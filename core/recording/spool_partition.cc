/*
 * Manages the spool directory kept for one server and the files in it. A SpoolPartition pairs that
 * directory with the root above it: AdoptLegacyFiles moves files from the root into the partition,
 * and DeleteExpired sweeps the whole tree. SpoolFiles supplies the steps underneath, such as
 * listing, appending under a lock and moving without replacing. The upkeep methods pass over what
 * fails and go on, whereas most SpoolFiles functions hand the error to the caller.
 */
#include "core/recording/spool_partition.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/sha256_hex.h"
#include "core/fs/atomic_write.h"
#include "core/fs/exclusive_publish.h"
#include "core/fs/file_lock.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/fs/unique_fd.h"
#include "core/http/server_identity.h"

namespace drav {

SpoolPartition SpoolPartition::Server(const std::string& root, std::optional<std::string_view> server_url) {
  std::string directory = root;
  if (!directory.empty() && directory.back() != '/') directory.push_back('/');
  directory += DirectoryName(server_url);
  return SpoolPartition{std::move(directory), root};
}

std::string SpoolPartition::DirectoryName(std::optional<std::string_view> server_url) {
  if (!server_url || server_url->empty()) return "none";
  // Different spellings of one server address share a partition through the canonical form; an
  // address that has none is hashed as given. The name is "none" or 16 hexadecimal digits, so no
  // character of the address reaches the path.
  std::optional<std::string> canonical = ServerIdentity::Canonicalize(server_url);
  return Sha256Hex(canonical ? *canonical : std::string(*server_url)).substr(0, 16);
}

Result<void> SpoolPartition::EnsureDirectory() const { return OwnerOnlyDirectory::Ensure(directory); }

void SpoolPartition::AdoptLegacyFiles(
    const std::function<std::optional<std::string>(std::string_view name)>& rename) const {
  Result<std::vector<std::string>> names = SpoolFiles::List(legacy_root, "*");
  // List leaves out directories, so the partitions under the root are not moved into one another.
  // With nothing to adopt, the method returns before it creates the partition.
  if (!names || names->empty()) return;
  if (!EnsureDirectory()) return;
  for (const std::string& name : *names) {
    const std::string source = JoinPath(legacy_root, name);
    Result<bool> moved = SpoolFiles::MoveNoReplace(source, JoinPath(directory, name));
    // An error leaves the file where it is, and true means it has moved. Only false, a name
    // already taken in the partition, goes on to ask for a fresh name.
    if (!moved || *moved) continue;
    std::optional<std::string> fresh = rename(name);
    // The fresh name must be a plain file name, or the joined path could lead out of the
    // partition.
    if (!fresh || !IsPlainFileName(*fresh)) continue;
    (void)SpoolFiles::MoveNoReplace(source, JoinPath(directory, *fresh));
  }
}

void SpoolPartition::DeleteExpired(std::chrono::system_clock::time_point now) const {
  // When the root exists, the sweep covers the partitions of all servers under it, not just this
  // one.
  const std::string& top = IsExistingDirectory(legacy_root) ? legacy_root : directory;
  const auto cutoff = now - kExpiry;
  // Folders wait in a list instead of being entered at once, so only one directory is open at a
  // time however deep the tree is.
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = JoinPath(folder, name);
      struct stat info {};
      // Links are not followed: a link to a directory is never entered, and its own age decides
      // whether it goes.
      if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        pending.push_back(path);
        continue;
      }
      // If the lease file were deleted while locked, another process could create and lock a new
      // one under the same name, and two drains would run at once.
      if (name == ".drain-lease") continue;
      const auto written =
          std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
      if (written < cutoff) (void)::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
  }
}

bool SpoolPartition::AnyFileMatches(std::string_view pattern) const {
  // Files not yet adopted still lie in the root, so both places are searched. A directory that
  // cannot be listed counts as having no match.
  for (const std::string* where : {&legacy_root, &directory}) {
    Result<std::vector<std::string>> names = SpoolFiles::List(*where, pattern);
    if (names && !names->empty()) return true;
  }
  return false;
}

Result<std::vector<std::string>> SpoolFiles::List(const std::string& directory, std::string_view pattern) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return Error::FromErrno(errno, "Cannot list", directory);
  const std::string wanted(pattern);
  std::vector<std::string> names;
  // readdir answers null both at the end and on failure, and errno has to be zero beforehand to
  // tell the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::fnmatch(wanted.c_str(), entry->d_name, 0) != 0) continue;
    // Every entry but a directory: a link or a special file put where a
    // spool file belongs is listed, so that its session waits behind it.
    bool directory = entry->d_type == DT_DIR;
    // Some file systems do not report a type with the entry, so the file itself is asked. If that
    // fails too, the entry is listed as a non-directory.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      directory = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    if (!directory) names.emplace_back(name);
  }
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Error::FromErrno(err, "Cannot list", directory);
  return names;
}

int64_t SpoolFiles::CreatedAt(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0) return 0;
  // Where the file system records no creation time, the modification time stands in. The result is
  // in nanoseconds since the epoch: 5 s and 7 ns give 5000000007, and 0 means the file could not
  // be examined.
  const statx_timestamp& time = (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_mtime;
  return time.tv_sec * int64_t{1'000'000'000} + time.tv_nsec;
}

Result<std::vector<std::string>> SpoolFiles::ReadLines(const std::string& path) {
  Result<SharedLineReader> reader = SharedLineReader::Open(path, /*follow_links=*/false);
  if (!reader) return reader.error();
  std::vector<std::string> lines;
  while (std::optional<std::string> line = reader->Next()) lines.push_back(std::move(*line));
  // An error midway discards the lines already read. A partial list handed to Rewrite would delete
  // the rest of the file's lines.
  if (reader->error()) return *reader->error();
  return lines;
}

Result<void> SpoolFiles::Rewrite(AtomicWriteCalls& writes, const std::string& path,
                                 const std::vector<std::string>& lines) {
  // No lines left means no file, rather than an empty one. Otherwise every line gets its line
  // feed, the last included: "a" and "b" become "a\nb\n".
  if (lines.empty()) return Delete(path);
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text.push_back('\n');
  }
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  return WriteFileAtomicWith(writes, path, text, options);
}

Result<void> SpoolFiles::Append(const std::string& path, std::string_view bytes,
                                const std::function<bool(int64_t length)>& make_room) {
  // Limits `make_room` to one success. When it returns true, the lock held belongs to the replaced
  // file, so the loop lets it go, locks the file now at the path and writes there. When it returns
  // false, the bytes go into the file already locked.
  bool room_made = false;
  for (;;) {
    Result<UniqueFd> held = FileLock::LockForAppend(path, kOwnerOnlyFileMode);
    if (!held) return held.error();
    if (make_room && !room_made) {
      struct stat status {};
      if (::fstat(held->get(), &status) != 0) return Error::FromErrno(errno, "Could not read the status of", path);
      // The replacement is another file: take its lock before writing.
      room_made = make_room(static_cast<int64_t>(status.st_size));
      if (room_made) continue;
    }
    if (const int err = WriteAll(held->get(), bytes); err != 0)
      return Error::FromErrno(err, "Could not append to", path);
    return {};
  }
}

boost::asio::awaitable<Result<bool>> SpoolFiles::AwaitAppendersAsync(std::string path, std::chrono::nanoseconds wait,
                                                                     const Clock& clock, CancelToken cancel) {
  Result<std::optional<UniqueFd>> taken = co_await FileLock::AcquireAsync(std::move(path), wait, clock, cancel);
  if (!taken) co_return taken.error();
  // The lock is released again on return. True means that the appenders holding it had finished,
  // not that the caller now holds it.
  co_return taken->has_value();
}

Result<int64_t> SpoolFiles::Length(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // A missing file counts as empty, so callers need no separate check for existence.
    if (errno == ENOENT) return int64_t{0};
    return Error::FromErrno(errno, "Cannot examine", path);
  }
  return static_cast<int64_t>(info.st_size);
}

Result<bool> SpoolFiles::MoveNoReplace(const std::string& from, const std::string& to) {
  return ExclusivePublish::TryMove(from, to);
}

Result<void> SpoolFiles::Delete(const std::string& path) {
  // A file that is already gone is a success, so it does not matter if another process deleted it
  // first.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Error::FromErrno(errno, "Cannot delete", path);
}

}  // namespace drav
