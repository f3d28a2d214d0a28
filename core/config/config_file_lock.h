#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "core/async/clock.h"
#include "core/base/error.h"

namespace drav {

// A ConfigFileLock held from construction until Release() or destruction.
// Movable, and may be released on another thread than the one that
// acquired it. Outside the lock's class so that a header can name it
// without the lock.
class ConfigFileLease {
 public:
  ConfigFileLease() = default;
  ConfigFileLease(ConfigFileLease&& other) noexcept;
  ConfigFileLease& operator=(ConfigFileLease&& other) noexcept;
  ConfigFileLease(const ConfigFileLease&) = delete;
  ConfigFileLease& operator=(const ConfigFileLease&) = delete;
  ~ConfigFileLease() { Release(); }

  // Releases the lock; later and concurrent calls do nothing.
  void Release();
  bool held() const { return fd_.load() >= 0; }

 private:
  friend class ConfigFileLock;
  explicit ConfigFileLease(int fd) : fd_(fd) {}
  std::atomic<int> fd_{-1};
};

// The cross-process lock of one shared file. Every process of the user that
// read-modify-writes a shared file first takes the lock named after the
// file's full path ("drav-cfg-" + lower-case hex SHA-256 of that path).
//
// Built on FileLock over a lock file of that name in an owner-only
// directory: only the user's own processes can open it. The wait polls on
// the clock, on a loop of its own on the calling thread.
class ConfigFileLock {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait{10000};
  using Lease = ConfigFileLease;

  // Takes the lock of `path`, waiting up to `wait`. A time-out fails with
  // "Timed out waiting for another drav update of <path>." (the path as
  // passed). The lock file lives in `lock_directory`, created owner-only
  // when missing; a directory another user owns, or one that others can
  // write to, is refused.
  static Result<Lease> Acquire(std::string_view path, std::string_view lock_directory,
                               std::chrono::milliseconds wait = kDefaultWait, const Clock& clock = SystemClock());

  // "drav-cfg-" + lower-case hex SHA-256 of the absolute, lexically
  // normalised path (symbolic links are not resolved).
  static std::string LockName(std::string_view path);
};

}  // namespace drav
