#pragma once

// The lock of a span directory, shared by every process of the tool (the
// span writer and each daemon): the exclusive lock of its ".lock" file. A
// lock file that is not empty was retired by a removal of the directory and
// is never taken; the next taker deletes it and starts a fresh one. Attempts
// are 20 ms apart on the clock.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/fs/unique_fd.h"

namespace drav {

class WorkspaceSpanLock {
 public:
  static constexpr std::string_view kFileName = ".lock";
  static constexpr std::chrono::milliseconds kRetry{20};

  // Creates the directory when missing; none when the lock could not be
  // taken within `wait` (at least one attempt).
  static boost::asio::awaitable<std::optional<WorkspaceSpanLock>> TryAcquireAsync(std::string directory,
                                                                                  std::chrono::nanoseconds wait,
                                                                                  const Clock& clock);
  // The lock file is not empty (retired); false when it cannot be examined.
  static bool IsRetired(const std::string& path);

  WorkspaceSpanLock(WorkspaceSpanLock&&) = default;
  WorkspaceSpanLock& operator=(WorkspaceSpanLock&&) = default;

  // Retires the lock (one byte 0x01, so a process that opened the old file
  // does not take it for live), deletes the directory's files and then the
  // directory with whatever is left; errors are swallowed.
  void RemoveSession();

 private:
  WorkspaceSpanLock(std::string directory, UniqueFd held) : directory_(std::move(directory)), held_(std::move(held)) {}

  std::string directory_;
  UniqueFd held_;
};

}  // namespace drav
