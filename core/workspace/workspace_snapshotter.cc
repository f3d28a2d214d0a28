/*
 * Takes a snapshot of a working tree: HEAD, the reflog lengths, the status entries and a content
 * stamp for the paths present. One Hasher serves the whole snapshot, so files and nested
 * repositories draw on the same path, byte and time limits. Git runs from the coroutine while file
 * reading goes to the pool, and each step is awaited before the next starts. A failed status gives
 * no snapshot; other shortfalls give one marked truncated.
 */
#include "core/workspace/workspace_snapshotter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "core/async/thread_pool.h"
#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"
#include "core/fs/unique_fd.h"
#include "core/git/git_porcelain.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// With `-q` an unresolvable HEAD fails with exit code 1 and no message, which TakeAsync relies on
// to recognize an unborn branch.
const std::vector<std::string> kHeadArgs{"rev-parse", "--verify", "-q", "HEAD"};
// `--untracked-files=all` lists the files in an untracked directory instead of the directory
// alone, so each can be stamped.
const std::vector<std::string> kStatusArgs{"status", "--porcelain=v1", "-z", "--untracked-files=all"};

// Larger than a page, so a 16 KiB file is one read; the stamp does not
// depend on it.
constexpr size_t kHashReadBytes = 64 * 1024;

// An absolute second path would replace the root, so callers pass paths that IsInside has
// accepted.
std::string JoinPath(const std::string& root, std::string_view relative) {
  return (std::filesystem::path(root) / std::filesystem::path(relative)).string();
}

// A directory (not a link to one) holding a ".git" entry.
bool IsNestedRepository(const std::string& path) {
  // ".git" may be a directory or, as in submodules, a file, so its kind is not checked.
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  const std::string dot_git = path + "/.git";
  return ::lstat(dot_git.c_str(), &info) == 0;
}

// The whole text must be a number in range: "12" parses, while "", "12x" and "2147483648" give
// none.
std::optional<int32_t> ParseSnapshotInt32(std::string_view text) {
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// Gives a stamp whose prefix tells how it was made, or none. Limits are tested before the disk is
// touched, and a path that is missing or neither a file nor a link does not use up the path count.
std::optional<std::string> WorkspaceSnapshotter::Hasher::Hash(const std::string& path) {
  if (exhausted_) return std::nullopt;
  if (paths_ >= bounds_.hashed_paths || budget_.Left() <= std::chrono::nanoseconds::zero()) {
    Exhaust();
    return std::nullopt;
  }
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (S_ISLNK(info.st_mode)) {
    // Some file systems report size 0 for a link, hence the 256. readlink writes no terminator, so
    // the returned length sets the size: for a 5-byte target the buffer has 6 bytes and is cut
    // back to 5.
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 256) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    target.resize(static_cast<size_t>(length));
    ++paths_;
    return "link:" + target;
  }
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  const int64_t length = info.st_size;
  // A larger file is stamped by size and modification time without being read, and the snapshot is
  // marked truncated. A file of exactly file_bytes is still hashed.
  if (length > bounds_.file_bytes) {
    ++paths_;
    truncated_ = true;
    const int64_t written_at = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
    return "stat:" + std::to_string(length) + ":" + std::to_string(TicksOf(written_at));
  }
  // The sum is tested before reading: at a limit of 64 MiB with 60 used, a 5 MiB file is not
  // opened.
  if (bytes_ + length > bounds_.hashed_bytes) {
    Exhaust();
    return std::nullopt;
  }
  // The path may have changed since lstat. O_NOFOLLOW refuses a link, O_NONBLOCK keeps the open
  // from waiting on a pipe, and fstat checks the kind of what was really opened.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return std::nullopt;
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  ++paths_;
  bytes_ += length;
  Sha256Stream digest;
  std::array<char, kHashReadBytes> buffer;
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    // A signal interrupted the read before it returned data; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    digest.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  std::optional<std::string> hex = digest.FinishHex();
  if (!hex) return std::nullopt;
  return "sha256:" + *hex;
}

// A test of the text alone; the disk is not asked. "a/b.txt" passes; "/a", "a//b", "a/" and
// "a/../b" do not. A backslash separates too, so ".." between backslashes is also refused.
bool WorkspaceSnapshotter::IsInside(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find_first_of("/\\", start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The second letter is the working tree's: " D" and "AD" are gone from it. "D " is a deletion
// already staged, with nothing more to report in the tree.
bool WorkspaceSnapshotter::IsAbsentFromTree(std::string_view code) {
  if (code.size() < 2) return false;
  return code[1] == 'D' || (code[0] == 'D' && code[1] == ' ');
}

asio::awaitable<int32_t> WorkspaceSnapshotter::ReflogLengthAsync(std::string root, std::string reference,
                                                                 std::chrono::nanoseconds timeout) const {
  WorkspaceGitResult count =
      co_await git_.RunAsync(root, timeout, {"rev-list", "--walk-reflogs", "--count", reference, "--"});
  if (count.Ok()) {
    if (std::optional<int32_t> length = ParseSnapshotInt32(TrimAscii(count.stdout_text))) co_return *length;
  }
  // After a time-out the length stays unknown, so the second question is not asked.
  if (count.timed_out) co_return -1;
  WorkspaceGitResult exists = co_await git_.RunAsync(root, timeout, {"rev-parse", "--verify", "-q", reference});
  // A reference that resolves but could not be counted is undetermined, -1. One that does not
  // resolve, such as refs/stash before the first stash, has length 0.
  co_return exists.Ok() || exists.timed_out ? -1 : 0;
}

// Hashes the nested repository's HEAD, its raw status and a stamp per present path, so a new
// commit, a status change or an edit of a listed file each changes the result.
asio::awaitable<std::optional<std::string>> WorkspaceSnapshotter::SubmoduleStampAsync(std::string directory,
                                                                                      Hasher& hasher) const {
  WorkspaceGitResult head = co_await git_.RunAsync(directory, hasher.Left(), kHeadArgs);
  WorkspaceGitResult status = co_await git_.RunAsync(directory, hasher.Left(), kStatusArgs);
  // A HEAD that does not resolve is accepted and leaves its part of the text empty; a time-out is
  // not, as it would look the same.
  if (!status.Ok() || status.cut || head.timed_out) {
    hasher.MarkTruncated();
    co_return std::nullopt;
  }
  std::string text(TrimAscii(head.stdout_text));
  text += '\0';
  text += status.stdout_text;
  text += '\0';
  for (const PorcelainEntry& entry : GitPorcelain::ParseZ(status.stdout_text)) {
    if (IsAbsentFromTree(entry.code) || !IsInside(entry.path)) continue;
    const std::string full = JoinPath(directory, entry.path);
    std::optional<std::string> stamp;
    // A repository inside this one gets a fixed word, which ends the descent at one level.
    if (IsNestedRepository(full)) {
      stamp = "submodule";
    } else {
      // The references stay valid because this coroutine waits for the pool before it goes on.
      stamp = co_await RunOnPool([&hasher, &full] { return hasher.Hash(full); });
    }
    text += entry.path;
    text += ':';
    text += stamp.value_or("");
    text += '\n';
  }
  co_return "submodule:" + Sha256Hex(text);
}

namespace {

// The status's entries inside the workspace, in status order and kept apart
// from their paths for the stamping; a later entry of a path replaces the
// earlier one in place. Truncated past `limit` paths.
struct StatusEntries {
  // Index i in both vectors is the same path; they must grow together.
  std::vector<WorkspaceEntry> entries;
  std::vector<std::string> paths;
  bool truncated = false;
};

StatusEntries StatusEntriesOf(std::string_view status_text, size_t limit) {
  StatusEntries listed;
  std::unordered_map<std::string, size_t> position;
  for (PorcelainEntry& entry : GitPorcelain::ParseZ(status_text)) {
    // Tested before adding: with a limit of 2, two entries are complete, and a third marks the
    // list truncated even if it would have been skipped.
    if (listed.paths.size() >= limit) {
      listed.truncated = true;
      break;
    }
    if (!WorkspaceSnapshotter::IsInside(entry.path)) continue;
    WorkspaceEntry kept{std::move(entry.code), std::move(entry.original_path), std::nullopt};
    if (auto found = position.find(entry.path); found != position.end()) {
      listed.entries[found->second] = std::move(kept);
      continue;
    }
    // The index is taken before the push and the path copied before it is moved away, so this line
    // must come first.
    position.emplace(entry.path, listed.paths.size());
    listed.paths.push_back(std::move(entry.path));
    listed.entries.push_back(std::move(kept));
  }
  return listed;
}

}  // namespace

asio::awaitable<std::optional<WorkspaceSnapshot>> WorkspaceSnapshotter::TakeAsync(
    std::string root, std::chrono::nanoseconds budget) const {
  const WorkspaceBudget left(git_.clock(), budget);
  WorkspaceSnapshot snapshot;
  WorkspaceGitResult head = co_await git_.RunAsync(root, left.Left(), kHeadArgs);
  snapshot.head = head.Ok() ? std::string(TrimAscii(head.stdout_text)) : std::string(WorkspaceSnapshot::kUnborn);
  // Exit code 1 without a message means a branch with no commit yet, whose reflog length is 0. Any
  // other failure also records "unborn" as the head, but the length -1 marks it as undetermined.
  const bool unborn_branch = !head.Ok() && !head.timed_out && head.exit_code == 1 && head.stderr_text.empty();
  if (head.Ok() || unborn_branch) {
    snapshot.head_reflog =
        *snapshot.head == WorkspaceSnapshot::kUnborn ? 0 : co_await ReflogLengthAsync(root, "HEAD", left.Left());
  } else {
    snapshot.head_reflog = -1;
  }
  snapshot.stash_reflog = co_await ReflogLengthAsync(root, "refs/stash", left.Left());

  WorkspaceGitResult status = co_await git_.RunAsync(root, left.Left(), kStatusArgs);
  if (!status.Ok()) co_return std::nullopt;
  // A cut status is still used: its entries are kept and the snapshot is marked truncated.
  StatusEntries listed = StatusEntriesOf(status.stdout_text, static_cast<size_t>(bounds_.status_entries));
  const bool truncated = status.cut || listed.truncated;
  std::vector<WorkspaceEntry>& entries = listed.entries;
  std::vector<std::string>& paths = listed.paths;

  // The files are stamped on the pool, a run of them at a time up to the
  // next nested repository, whose stamp needs git.
  Hasher hasher(bounds_, left);
  // For "a", "sub", "z" with "sub" nested, the first run stamps "a" and returns 1, git stamps
  // "sub", and the second run starts at 2, stamps "z" and returns 3, the size.
  size_t next = 0;
  while (next < paths.size()) {
    next = co_await RunOnPool([&, from = next] {
      for (size_t i = from; i < paths.size(); ++i) {
        // A deleted path has no content and keeps an empty hash.
        if (IsAbsentFromTree(entries[i].code.value_or(""))) continue;
        const std::string full = JoinPath(root, paths[i]);
        if (IsNestedRepository(full)) return i;
        entries[i].hash = hasher.Hash(full);
      }
      return paths.size();
    });
    if (next == paths.size()) break;
    entries[next].hash = co_await SubmoduleStampAsync(JoinPath(root, paths[next]), hasher);
    ++next;
  }

  json::Map<WorkspaceEntry> map;
  // Moves paths and entries out of the lists, so nothing may read them afterwards; status order is
  // kept.
  for (size_t i = 0; i < paths.size(); ++i) map.entries().emplace_back(std::move(paths[i]), std::move(entries[i]));
  snapshot.entries = std::move(map);
  snapshot.truncated = truncated || hasher.truncated() || snapshot.head_reflog < 0 || snapshot.stash_reflog < 0;
  co_return snapshot;
}

}  // namespace drav
