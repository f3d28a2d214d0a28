#pragma once

// The single-instance lock of a daemon name: an exclusive flock on
// `<name>.lock` in the daemons directory, held for the daemon's whole life.
// Taking it records this run (a fresh instance id in the lock file, the pid
// and its start token in `<name>.pid`, the version in `<name>.version`) and
// reads what the previous holder left, so that start-up can tell a clean
// predecessor from one that died without releasing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/fs/unique_fd.h"
#include "core/store/daemon_store.h"

namespace drav {

class DaemonLock {
 public:
  static constexpr std::chrono::milliseconds kRetryInterval{100};

  struct PriorHolder {
    bool unclean = false;
    std::optional<int32_t> pid;
    bool operator==(const PriorHolder&) const = default;
  };

  // The lock, or nullptr when another process holds it. A failure after the
  // lock file was opened (or creating the daemons directory) is returned,
  // with the lock released first.
  static Result<std::unique_ptr<DaemonLock>> TryAcquire(const DaemonStore& store, std::string_view name,
                                                        std::optional<std::string_view> version);

  // Tries at once, then every kRetryInterval until `timeout` has passed on
  // `clock`. nullptr when the lock was still held at the deadline or the
  // wait was cancelled.
  static boost::asio::awaitable<Result<std::unique_ptr<DaemonLock>>> TryAcquireAsync(
      DaemonStore store, std::string name, std::chrono::milliseconds timeout, const Clock& clock,
      std::optional<std::string> version, CancelToken cancel = {});

  // (false, none) when the pid file is absent (or vanishes before the read);
  // otherwise unclean, with the pid of its first line when that parses.
  static PriorHolder InspectPriorHolder(const std::string& pid_path);
  // The current pid, then a line feed and its start token when known.
  static Result<void> WritePidFile(const std::string& pid_path);
  // True only when the file's first non-blank line is the current pid.
  static bool PidFileMatchesCurrentProcess(const std::string& pid_path);

  DaemonLock(const DaemonLock&) = delete;
  DaemonLock& operator=(const DaemonLock&) = delete;
  ~DaemonLock() { Dispose(); }

  // Deletes the pid, version and recording files when the pid file still
  // names this process (a successor's are left alone), then closes the lock
  // file, which releases the lock. Runs once; failures are swallowed.
  void Dispose();

  const std::string& InstanceId() const { return instance_id_; }
  const std::optional<std::string>& PriorInstanceId() const { return prior_instance_id_; }
  bool PriorExitWasUnclean() const { return prior_.unclean; }
  std::optional<int32_t> PriorHolderPid() const { return prior_.pid; }
  bool PriorLockIndeterminate() const { return prior_lock_indeterminate_; }
  const std::string& PidPath() const { return pid_path_; }
  const std::string& LockPath() const { return lock_path_; }

 private:
  DaemonLock() = default;
  // Records this run under the lock held by `fd`.
  static Result<std::unique_ptr<DaemonLock>> Take(const DaemonStore& store, std::string_view name,
                                                  std::optional<std::string_view> version, UniqueFd fd);

  UniqueFd lock_fd_;
  std::string lock_path_;
  std::string pid_path_;
  std::string version_path_;
  std::string recording_path_;
  std::string instance_id_;
  std::optional<std::string> prior_instance_id_;
  PriorHolder prior_;
  bool prior_lock_indeterminate_ = false;
  bool disposed_ = true;  // until the lock is held
};

}  // namespace drav
