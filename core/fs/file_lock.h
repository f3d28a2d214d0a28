#pragma once

// The one cross-process file lock: an exclusive flock(2) on a lock file that
// is created owner-only (0600), never opened through a symbolic link
// (O_NOFOLLOW) and close-on-exec, so a child never inherits a held lock. The
// kernel drops the lock when the holder's descriptor closes, also when the
// holder dies, so an abandoned lock is simply taken by the next one. Every
// attempt opens a descriptor of its own: two holders inside one process
// exclude each other as well. A holder may remove the lock file
// (RemoveLocked): every attempt checks, once it has the lock, that `path`
// still names the file it locked, and otherwise opens again, so a locker
// that opened the file just before it was removed never holds a lock on a
// file nobody else can find.
//
//   auto lock = co_await FileLock::AcquireAsync(path, 5s, clock, cancel);
//   if (!lock) return lock.error();       // could not open or lock
//   if (!*lock) return Busy();            // still held at the deadline
//   UniqueFd held = std::move(**lock);    // released when closed

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/fs/unique_fd.h"

namespace drav {

struct FileLock {
  static constexpr std::chrono::milliseconds kDefaultPoll{25};

  // One attempt: the lock file's descriptor holding the lock, none when
  // another holder has it, or the error of opening or locking `path`.
  static Result<std::optional<UniqueFd>> TryAcquire(const std::string& path);

  // The two steps of one attempt, apart, for a caller that acts between
  // them. First the lock file's descriptor, opened (created when missing)
  // but not locked.
  static Result<UniqueFd> OpenLockFile(const std::string& path);
  // Then its lock, taken without waiting: kHeld while another holder has
  // it; kGone when `path` no longer names the file `fd` opened (a holder
  // removed it meanwhile), and `fd` holds nothing worth having: open again.
  enum class LockStep { kLocked, kHeld, kGone };
  static Result<LockStep> TryLockOpened(const std::string& path, const UniqueFd& fd);

  // Removes the lock file `path` while `held` (its descriptor from one of
  // the calls above) holds its lock; the lock is released when `held` is
  // closed. Nothing is removed when `path` names another file by now.
  static Result<void> RemoveLocked(const std::string& path, const UniqueFd& held);

  // Tries at once, then every `poll` on `clock` until `wait` has passed; none
  // when the lock was still held then. "cancelled" when `cancel` (or the
  // awaiting coroutine's Asio cancellation) came first.
  static boost::asio::awaitable<Result<std::optional<UniqueFd>>> AcquireAsync(
      std::string path, std::chrono::nanoseconds wait, const Clock& clock, CancelToken cancel = {},
      std::chrono::nanoseconds poll = kDefaultPoll);

  // A file that other processes append to and that a reader may rename away
  // (a spool's live file): opens `path` for appending, creating it with
  // `create_mode`, never through a link, and waits for its exclusive lock.
  // When `path` names another file once the lock is held (it was renamed
  // away meanwhile), the lock is dropped and the file `path` names now is
  // taken instead, so a write under the returned descriptor always lands in
  // the file that `path` names. A reader that renamed the file away and then
  // takes its lock once (AcquireAsync on the new name) has waited out every
  // such writer.
  static Result<UniqueFd> LockForAppend(const std::string& path, mode_t create_mode);
};

}  // namespace drav
