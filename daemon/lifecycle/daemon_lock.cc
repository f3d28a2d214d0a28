/*
 * Taking the lock here also settles what the last holder left behind. Both acquire paths ensure
 * the daemons directory, get the lock descriptor and pass it to Take, which reads the old pid and
 * lock files before overwriting them with this run's data. Dispose undoes this in the opposite
 * order: the marker files go first, the descriptor last. The pid file's mere presence is therefore
 * the sign of an unclean exit, while the lock file stays in place with its old id even after a
 * clean one.
 */
#include "daemon/lifecycle/daemon_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "core/fs/atomic_write.h"
#include "core/fs/file_lock.h"
#include "core/fs/owner_only.h"
#include "core/fs/secure_random.h"
#include "core/fs/shared_read.h"
#include "core/process/process_start_token.h"
#include "core/store/daemon_markers.h"

namespace drav {
namespace {

// Both limits bound what is read from files another process left behind. Only the first line
// matters to either reader, so a longer file is cut off there rather than loaded whole.
constexpr size_t kLockReadLimit = 4096;
constexpr size_t kPidLineLimit = 1024;

// Returns a view into `text`, so it lives no longer than the caller's buffer. For "  42\r" the
// first kept index is 2 and the last is 3, giving length 3 - 2 + 1 = 2 and "42". Blank or empty
// input gives an empty view.
std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// The trimmed, non-empty pieces of `text` split at line feeds.
std::vector<std::string> NonBlankLines(std::string_view text) {
  // For "a\n\n b " this yields "a" and "b". The lines are copied into strings, so they outlive the
  // buffer they were cut from.
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto piece = Trim(text.substr(0, end));
    if (!piece.empty()) lines.emplace_back(piece);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The whole trimmed text must be a number: " +42\r" gives 42, while "42x", an empty text and
// "3000000000", which overflows int32_t, give none. The plus sign is stripped by hand because
// from_chars does not accept one.
std::optional<int32_t> ParsePid(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Reads up to `limit` bytes from the start of `fd`; none on a failure.
std::optional<std::string> ReadHead(int fd, size_t limit) {
  std::string text(limit, '\0');
  size_t filled = 0;
  // pread may return fewer bytes than asked, so the loop goes on until the limit or the end of the
  // file. It leaves the descriptor's own offset alone.
  while (filled < limit) {
    const ssize_t n = ::pread(fd, text.data() + filled, limit - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  text.resize(filled);
  return text;
}

}  // namespace

// An empty inner result means another holder has the lock; it becomes a null pointer rather than
// an error, so callers must test both the result and the pointer.
Result<std::unique_ptr<DaemonLock>> DaemonLock::TryAcquire(const DaemonStore& store, std::string_view name,
                                                           std::optional<std::string_view> version) {
  if (auto made = OwnerOnlyDirectory::Ensure(store.Root()); !made) return made.error();
  auto taken = FileLock::TryAcquire(store.File(name, DaemonFileKind::kLock));
  if (!taken) return taken.error();
  if (!*taken) return std::unique_ptr<DaemonLock>();
  return Take(store, name, version, std::move(**taken));
}

// Precondition: `fd` already holds the lock. Until the last lines the new object keeps disposed_
// true, so destroying it on an early return deletes no files.
Result<std::unique_ptr<DaemonLock>> DaemonLock::Take(const DaemonStore& store, std::string_view name,
                                                     std::optional<std::string_view> version, UniqueFd fd) {
  std::unique_ptr<DaemonLock> lock(new DaemonLock());
  lock->lock_path_ = store.File(name, DaemonFileKind::kLock);
  lock->pid_path_ = store.File(name, DaemonFileKind::kPid);
  lock->version_path_ = store.File(name, DaemonFileKind::kVersion);
  lock->recording_path_ = store.File(name, DaemonFileKind::kRecording);
  // From here on an early return closes `fd`, which releases the lock.

  lock->instance_id_ = RandomHex(32);
  // Must come before WritePidFile, which replaces this file; read later, it would show our own pid
  // as the prior holder.
  lock->prior_ = InspectPriorHolder(lock->pid_path_);

  struct stat st {};
  // A size of zero means no earlier run left an id, so both prior fields keep their defaults. A
  // file with content that cannot be read, or that holds only blanks, is marked indeterminate
  // instead.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    const auto head = ReadHead(fd.get(), kLockReadLimit);
    const auto lines = head ? NonBlankLines(*head) : std::vector<std::string>{};
    if (lines.empty()) {
      lock->prior_lock_indeterminate_ = true;
    } else {
      lock->prior_instance_id_ = lines.front();
    }
  }

  // The old id has been read by now, so it may go. Truncating first keeps the tail of a longer old
  // content from surviving behind the new line.
  if (::ftruncate(fd.get(), 0) != 0) return Error::FromErrno(errno, "Could not truncate", lock->lock_path_);
  const std::string content = lock->instance_id_ + "\n";
  if (::lseek(fd.get(), 0, SEEK_SET) < 0 || WriteAll(fd.get(), content) != 0) {
    return Error::FromErrno(errno, "Could not write", lock->lock_path_);
  }
  if (auto written = WritePidFile(lock->pid_path_); !written) return written.error();
  // The version marker is best effort: a failed write does not cost the daemon its lock.
  if (version) (void)DaemonVersionMarker::Write(store, name, *version);

  // Only from here does Dispose have work to do, since the object now owns the descriptor and
  // every file has been written.
  lock->lock_fd_ = std::move(fd);
  lock->disposed_ = false;
  return lock;
}

// The store, name and version are taken by value so that they live in the coroutine frame across
// the wait. `clock` is a reference and must outlive it.
boost::asio::awaitable<Result<std::unique_ptr<DaemonLock>>> DaemonLock::TryAcquireAsync(
    DaemonStore store, std::string name, std::chrono::milliseconds timeout, const Clock& clock,
    std::optional<std::string> version, CancelToken cancel) {
  if (auto made = OwnerOnlyDirectory::Ensure(store.Root()); !made) co_return made.error();
  auto taken = co_await FileLock::AcquireAsync(store.File(name, DaemonFileKind::kLock), timeout, clock,
                                               std::move(cancel), kRetryInterval);
  if (!taken) {
    if (taken.error().IsCancelled()) co_return std::unique_ptr<DaemonLock>();
    co_return taken.error();
  }
  if (!*taken) co_return std::unique_ptr<DaemonLock>();
  co_return Take(store, name, version, std::move(**taken));
}

// Any outcome but a missing file counts as unclean, because Dispose removes the file on a normal
// exit. "4711\ntoken" gives pid 4711; an empty or unreadable file is unclean with no pid.
DaemonLock::PriorHolder DaemonLock::InspectPriorHolder(const std::string& pid_path) {
  auto fd = OpenRegularFileForRead(pid_path);
  if (!fd) {
    if (fd.error().system == std::errc::no_such_file_or_directory) return {};
    return {.unclean = true};
  }
  const auto head = ReadHead(fd->get(), kPidLineLimit);
  if (!head) return {.unclean = true};
  const std::string_view text(*head);
  return {.unclean = true, .pid = ParsePid(text.substr(0, text.find('\n')))};
}

Result<void> DaemonLock::WritePidFile(const std::string& pid_path) {
  const pid_t pid = ::getpid();
  std::string content = std::to_string(pid);
  // The token goes on a second line, so readers that parse only the first line work with or
  // without it.
  if (auto token = ProcessStartToken::ForPid(pid)) content += "\n" + *token;
  return WriteFileAtomic(pid_path, content);
}

bool DaemonLock::PidFileMatchesCurrentProcess(const std::string& pid_path) {
  auto text = SharedFileText::ReadAllTextShared(pid_path);
  if (!text) return false;
  const auto lines = NonBlankLines(*text);
  if (lines.empty()) return false;
  const auto pid = ParsePid(lines.front());
  return pid && *pid == ::getpid();
}

void DaemonLock::Dispose() {
  if (disposed_) return;
  // Set before the work so that a later call, such as the destructor's after an explicit Dispose,
  // returns at once.
  disposed_ = true;
  // Still holding the lock here, so no successor can have written its own
  // pid file yet; the check covers a predecessor's file we never replaced.
  if (PidFileMatchesCurrentProcess(pid_path_)) {
    for (const std::string* path : {&pid_path_, &version_path_, &recording_path_}) (void)::unlink(path->c_str());
  }
  // Released last: once the lock is free a successor may write its own files, and an unlink after
  // that could delete them.
  lock_fd_.Reset();
}

}  // namespace drav
