#pragma once

// The exit state of one pseudo-terminal child, which leads its own process
// group. Exits are observed without reaping, so the leader stays a zombie and
// its pid (and with it the group id) cannot be reused while we may still
// signal the group; the zombie is reaped exactly once, in
// ReleaseExitedGroup. Never waitpid(-1), never a SIGCHLD handler.
// Thread-safe: the reader thread, the output consumer and the stop and
// disposal paths call in at the same time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"

namespace drav {

class PtyChildGroup {
 public:
  static constexpr std::chrono::milliseconds kTerminatePollInterval{100};
  static constexpr std::chrono::milliseconds kExitPollInterval{50};
  static constexpr std::chrono::seconds kDefaultExitWait{5};

  // `pid` <= 0 stands for no real child: never signalled.
  PtyChildGroup(pid_t pid, bool reaped_elsewhere) : pid_(pid), reaped_elsewhere_(reaped_elsewhere) {}

  pid_t Pid() const { return pid_; }
  bool HasExited() const;
  std::optional<int32_t> ExitCode() const;
  bool Released() const;

  // Refreshes the exit state with a peek that leaves the zombie in place.
  void CheckExited();
  // Signals the group (or the leader alone when that fails) while the pid is
  // still ours: never after release, never after someone else reaped it, and
  // after the exit only when nobody but us reaps children.
  void SignalGroup(int signal);
  // After the exit: kills what is left of the group and reaps the leader.
  void ReleaseExitedGroup();
  // SIGTERM, then SIGKILL after `grace`; gives up 5 s after the kill.
  // Deadlines and waits are on `clock`.
  boost::asio::awaitable<void> TerminateAsync(const Clock& clock, std::optional<std::chrono::milliseconds> grace);
  boost::asio::awaitable<void> WaitForExitAsync(const Clock& clock, std::optional<std::chrono::milliseconds> limit);

  // For a child spawned but never wrapped: kill its group, reap it (about
  // 1 s at most) and close its master.
  static void Abandon(int master_fd, pid_t pid);

 private:
  // Whether the leader is still ours to signal; gate held.
  bool LookAtLeaderLocked();

  const pid_t pid_;
  const bool reaped_elsewhere_;
  mutable std::mutex gate_;
  bool exited_ = false;
  bool released_ = false;
  std::optional<int32_t> exit_code_;
};

}  // namespace drav
