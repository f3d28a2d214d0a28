/*
 * Takes an entry's file lock by trying, sleeping and trying again, with the wait turned into a
 * fixed number of attempts up front. The lock then lives as long as the returned object.
 */
#include "core/resume/resume_entry_lock.h"

#include <cerrno>
#include <system_error>

#include "core/fs/file_lock.h"

namespace drav {

// Rounds up: 20 ms gives 1 attempt, 30 ms gives 2, and zero or a negative wait still gives 1.
int ResumeEntryLock::AttemptsFor(std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return 1;
  const auto poll = std::chrono::duration_cast<std::chrono::nanoseconds>(kPollInterval);
  const auto attempts = (wait + poll - std::chrono::nanoseconds(1)) / poll;
  return attempts < 1 ? 1 : static_cast<int>(attempts);
}

Result<std::optional<ResumeEntryLock>> ResumeEntryLock::TryAcquire(const std::string& entry_path,
                                                                   std::chrono::nanoseconds wait,
                                                                   const Clock& clock) {
  const std::string lock_path = LockPath(entry_path);
  const int attempts = AttemptsFor(wait);
  for (int attempt = 1;; ++attempt) {
    Result<std::optional<UniqueFd>> taken = FileLock::TryAcquire(lock_path);
    if (taken && *taken) return std::optional<ResumeEntryLock>(ResumeEntryLock(lock_path, std::move(**taken)));
    if (!taken) {
      // A missing directory will not appear by waiting, and neither will access rights, so both
      // end the loop at once. Other errors are retried like a held lock.
      if (taken.error().Is(ErrorReason::kNotFound)) return std::optional<ResumeEntryLock>();
      const std::error_code& system = taken.error().system;
      if (system == std::errc::permission_denied || system == std::errc::operation_not_permitted) {
        return taken.error();
      }
    }
    if (attempt >= attempts) return std::optional<ResumeEntryLock>();
    WaitOnThisThread(clock, kPollInterval);
  }
}

Result<void> ResumeEntryLock::RemoveLockFile() const { return FileLock::RemoveLocked(lock_path_, fd_); }

}  // namespace drav
