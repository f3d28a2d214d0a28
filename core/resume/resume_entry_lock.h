#pragma once

// The cross-process lock of one resume ledger entry: the exclusive lock of
// "<entry file>.lock" (the one file lock, core/fs/file_lock.h), polled every
// 20 ms. Each attempt opens its own descriptor, so a second holder in this
// process is refused as well as one in another daemon or in drav-ctl. The
// lock file is created owner-only on first use and removed by its holder
// once the entry is gone (RemoveLockFile). Polls block the calling thread:
// call it off the event loop.

#include <chrono>
#include <optional>
#include <string>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/fs/unique_fd.h"

namespace drav {

class ResumeEntryLock {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{20};

  // Tries ceil(wait / 20 ms) times, at least once, pausing 20 ms on `clock`
  // between attempts. None when the lock stayed held, and at once when the
  // entry's directory does not exist (nothing is created then); an access
  // error on the lock file is the error.
  static Result<std::optional<ResumeEntryLock>> TryAcquire(const std::string& entry_path,
                                                           std::chrono::nanoseconds wait, const Clock& clock);

  static std::string LockPath(const std::string& entry_path) { return entry_path + ".lock"; }
  static int AttemptsFor(std::chrono::nanoseconds wait);

  ResumeEntryLock(ResumeEntryLock&&) = default;
  ResumeEntryLock& operator=(ResumeEntryLock&&) = default;
  // Releases the lock (closes the descriptor).
  ~ResumeEntryLock() = default;

  // Removes the lock file while this holds it, for an entry that is gone:
  // a locker that opened it meanwhile opens the path again once it has the
  // lock (FileLock).
  Result<void> RemoveLockFile() const;

 private:
  ResumeEntryLock(std::string lock_path, UniqueFd fd) : lock_path_(std::move(lock_path)), fd_(std::move(fd)) {}
  std::string lock_path_;
  UniqueFd fd_;
};

}  // namespace drav
