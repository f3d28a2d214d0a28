#include "core/fs/file_lock.h"
#include "core/fs/file_modes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace drav {

Result<std::optional<UniqueFd>> FileLock::TryAcquire(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kOwnerOnlyFileMode));
  if (!fd.valid()) return Error::FromErrno(errno, "Cannot open the lock file", path);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<UniqueFd>(std::move(fd));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    return Error::FromErrno(errno, "Cannot lock", path);
  }
}

boost::asio::awaitable<Result<std::optional<UniqueFd>>> FileLock::AcquireAsync(std::string path,
                                                                               std::chrono::nanoseconds wait,
                                                                               const Clock& clock, CancelToken cancel,
                                                                               std::chrono::nanoseconds poll) {
  const Clock::SteadyTime deadline = clock.SteadyNow() + std::max(wait, std::chrono::nanoseconds(0));
  for (;;) {
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    auto taken = TryAcquire(path);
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
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Error::FromErrno(errno, "Cannot lock", path);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return Error::FromErrno(errno, "Could not read the status of", path);
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return fd;
    // Renamed away (or removed) before the lock was ours: take what the path
    // names now.
  }
}

}  // namespace drav
