/*
 * Takes a lock in three steps: open the path, flock the descriptor, then check that the path still
 * names the locked file. The last step makes removing or renaming a locked file workable, since a
 * locker left with the old file starts over. TryAcquire runs the steps without waiting and
 * AcquireAsync repeats it on a clock, while LockForAppend blocks in flock. The lock lives in the
 * returned descriptor alone; no other state is kept.
 */
#include "core/fs/file_lock.h"
#include "core/fs/file_modes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace drav {

namespace {

// Inode numbers are unique only within one device, so both must match.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` names the file open as `fd` (without following a link).
Result<bool> PathNames(const std::string& path, const UniqueFd& fd) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd.get(), &held) != 0) return Error::FromErrno(errno, "Could not read the status of", path);
  // A missing path is an answer (false), not an error.
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return Error::FromErrno(errno, "Could not read the status of", path);
  }
  return SameFile(held, named);
}

}  // namespace

Result<UniqueFd> FileLock::OpenLockFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kOwnerOnlyFileMode));
  if (!fd.valid()) return Error::FromErrno(errno, "Cannot open the lock file", path);
  return fd;
}

Result<FileLock::LockStep> FileLock::TryLockOpened(const std::string& path, const UniqueFd& fd) {
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    // A signal interrupted the call, which says nothing about the lock.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockStep::kHeld;
    return Error::FromErrno(errno, "Cannot lock", path);
  }
  // Removed by its holder between our open and our lock: the lock is on a
  // file the next locker will not open.
  Result<bool> still = PathNames(path, fd);
  if (!still) return still.error();
  return *still ? LockStep::kLocked : LockStep::kGone;
}

Result<std::optional<UniqueFd>> FileLock::TryAcquire(const std::string& path) {
  // Only kGone goes round again; the descriptor of the removed file is closed before the next
  // open.
  for (;;) {
    Result<UniqueFd> fd = OpenLockFile(path);
    if (!fd) return fd.error();
    Result<LockStep> step = TryLockOpened(path, *fd);
    if (!step) return step.error();
    if (*step == LockStep::kLocked) return std::optional<UniqueFd>(std::move(*fd));
    if (*step == LockStep::kHeld) return std::optional<UniqueFd>();
  }
}

Result<void> FileLock::RemoveLocked(const std::string& path, const UniqueFd& held) {
  Result<bool> names = PathNames(path, held);
  if (!names) return names.error();
  if (!*names) return {};
  // Unlinked while the lock is still held, so a locker that already opened this file finds on
  // getting the lock that the path no longer names it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::FromErrno(errno, "Cannot remove the lock file", path);
  }
  return {};
}

boost::asio::awaitable<Result<std::optional<UniqueFd>>> FileLock::AcquireAsync(std::string path,
                                                                               std::chrono::nanoseconds wait,
                                                                               const Clock& clock, CancelToken cancel,
                                                                               std::chrono::nanoseconds poll) {
  // A negative wait counts as zero, which still makes one attempt. With a wait of 60 ms and a poll
  // of 25 ms the attempts come at about 0, 25, 50 and 60 ms.
  const Clock::SteadyTime deadline = clock.SteadyNow() + std::max(wait, std::chrono::nanoseconds(0));
  for (;;) {
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    auto taken = TryAcquire(path);
    // Both an error and a lock end the wait; only "held by another" goes on.
    if (!taken || *taken) co_return taken;
    const Clock::SteadyTime now = clock.SteadyNow();
    if (now >= deadline) co_return taken;
    if (!co_await clock.WaitUntil(std::min(deadline, now + poll), cancel)) co_return Error::Cancelled();
  }
}

Result<UniqueFd> FileLock::LockForAppend(const std::string& path, mode_t create_mode) {
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, create_mode));
    if (!fd.valid()) return Error::FromErrno(errno, "Could not open the file", path);
    // Blocks the calling thread until the holder lets go.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Error::FromErrno(errno, "Cannot lock", path);
    }
    Result<bool> still = PathNames(path, fd);
    if (!still) return still.error();
    if (*still) return fd;
    // Renamed away (or removed) before the lock was ours: take what the path
    // names now.
  }
}

}  // namespace drav
