/*
 * Tracks one child's exit under a single lock and decides from it whether the pid may still be
 * signalled. A peek at the leader feeds both the polling loops and each group signal; release
 * kills the rest of the group and then reaps. The coroutines take the lock only inside the calls
 * they make, never across a wait.
 */
#include "daemon/pty/pty_child_group.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/process/child_exit_watch.h"
#include "core/process/own_children.h"
#include "daemon/pty/unix_pty_interop.h"

namespace drav {

bool PtyChildGroup::HasExited() const {
  std::lock_guard lock(gate_);
  return exited_;
}

std::optional<int32_t> PtyChildGroup::ExitCode() const {
  std::lock_guard lock(gate_);
  return exit_code_;
}

bool PtyChildGroup::Released() const {
  std::lock_guard lock(gate_);
  return released_;
}

bool PtyChildGroup::LookAtLeaderLocked() {
  bool exited = false;
  int32_t code = 0;
  if (PeekExit(pid_, &exited, &code) != 0) {
    if (errno == ECHILD) {
      // Reaped by someone else: the pid may already be another process's.
      exited_ = true;
      released_ = true;
      OwnChildren::Forget(pid_);
    }
    return false;
  }
  // A zombie still holds its pid, so an exited leader also answers true; the exit code is kept
  // from the first sight of the exit.
  if (!exited || exited_) return true;
  exited_ = true;
  exit_code_ = code;
  return true;
}

void PtyChildGroup::CheckExited() {
  if (pid_ <= 0) return;
  std::lock_guard lock(gate_);
  if (!exited_) LookAtLeaderLocked();
}

void PtyChildGroup::SignalGroup(int signal) {
  if (pid_ <= 0) return;
  std::lock_guard lock(gate_);
  if (released_) return;
  if (!LookAtLeaderLocked()) return;
  // Whoever else reaps may take the zombie between the look above and the kill, and the pid could
  // then belong to a stranger.
  if (exited_ && reaped_elsewhere_) return;
  if (kill(-pid_, signal) != 0) kill(pid_, signal);
}

void PtyChildGroup::ReleaseExitedGroup() {
  if (pid_ <= 0) return;
  {
    std::lock_guard lock(gate_);
    if (!exited_ || released_) return;
  }
  // SignalGroup takes the same non-recursive lock, so it must be called with the lock dropped. The
  // second check of released_ catches a release by another thread, or by SignalGroup's own look,
  // in that gap.
  SignalGroup(SIGKILL);
  std::lock_guard lock(gate_);
  if (released_) return;
  while (waitpid(pid_, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
  OwnChildren::Forget(pid_);
  released_ = true;
}

boost::asio::awaitable<void> PtyChildGroup::TerminateAsync(const Clock& clock,
                                                           std::optional<std::chrono::milliseconds> grace) {
  if (!HasExited()) {
    SignalGroup(SIGTERM);
    const auto deadline = clock.SteadyNow() + grace.value_or(kDefaultExitWait);
    // With a grace of 250 ms the looks fall at about 0, 100 and 200 ms and SIGKILL follows at
    // about 300: the grace can overrun by one poll.
    while (!HasExited() && clock.SteadyNow() < deadline) {
      CheckExited();
      if (!HasExited()) co_await clock.Wait(kTerminatePollInterval);
    }
  }
  if (HasExited()) co_return;
  SignalGroup(SIGKILL);
  const auto deadline = clock.SteadyNow() + kDefaultExitWait;
  CheckExited();
  while (!HasExited() && clock.SteadyNow() < deadline) {
    co_await clock.Wait(kTerminatePollInterval);
    CheckExited();
  }
}

boost::asio::awaitable<void> PtyChildGroup::WaitForExitAsync(const Clock& clock,
                                                             std::optional<std::chrono::milliseconds> limit) {
  if (HasExited()) co_return;
  const auto start = clock.SteadyNow();
  const auto wait = limit.value_or(kDefaultExitWait);
  for (;;) {
    // Looking before testing the time means even a zero limit notices an exit that has already
    // happened.
    CheckExited();
    if (HasExited() || clock.SteadyNow() - start >= wait) co_return;
    co_await clock.Wait(kExitPollInterval);
  }
}

void PtyChildGroup::Abandon(int master_fd, pid_t pid) {
  if (pid > 0) {
    if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
    // Bounded: a child stuck in the kernel must not hold up the caller.
    ReapChildWithin(pid, std::chrono::seconds(1));
  }
  if (master_fd >= 0) close(master_fd);
}

}  // namespace drav
