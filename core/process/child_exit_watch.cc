/*
 * Notices a child's exit and reaps it, as two steps or as one. AwaitChildExit only peeks, sleeping
 * on the pidfd or a timer between looks, and leaves the reaping to ReapExitedChild;
 * ReapChildWithin blocks and does both. Once a child is reaped or found not to be ours, its pid is
 * dropped from OwnChildren.
 */
#include "core/process/child_exit_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/clock.h"
#include "core/process/own_children.h"

namespace drav {

namespace asio = boost::asio;

namespace {
constexpr std::chrono::milliseconds kExitPollInterval{20};
}  // namespace

UniqueFd OpenPidFd(pid_t pid) { return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))); }

void OpenPidFd(pid_t pid, asio::posix::stream_descriptor& pidfd) {
  UniqueFd fd = OpenPidFd(pid);
  if (fd.valid()) pidfd.assign(fd.Release());
}

asio::awaitable<std::optional<int32_t>> AwaitChildExit(pid_t pid, asio::posix::stream_descriptor& pidfd,
                                                       asio::steady_timer& poll_timer) {
  for (;;) {
    siginfo_t info{};
    // WNOWAIT keeps the zombie for the caller to reap. With WNOHANG a child still running also
    // gives 0, but si_pid then stays 0, hence the pid test below.
    const int rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid) {
      // An exit with code 3 answers 3; a child killed by SIGKILL (9) answers 137.
      co_return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      OwnChildren::Forget(pid);
      co_return std::nullopt;
    }
    boost::system::error_code ec;
    if (pidfd.is_open()) {
      co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      // After a failed wait the pidfd is closed, so later rounds use the timer instead of
      // repeating the failure.
      if (ec) pidfd.close(ec);
    } else {
      poll_timer.expires_after(kExitPollInterval);
      co_await poll_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

void ReapExitedChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  OwnChildren::Forget(pid);
}

bool ReapChildWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto reap_now = [pid]() {
    for (;;) {
      const pid_t rc = waitpid(pid, nullptr, WNOHANG);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) return false;
      // Reaped, or not our child any more.
      OwnChildren::Forget(pid);
      return true;
    }
  };
  if (reap_now()) return true;
  const UniqueFd fd = OpenPidFd(pid);
  if (!fd.valid()) return reap_now();
  const auto deadline = SystemClock().SteadyNow() + limit;
  for (;;) {
    // Recomputed after each interruption, so signals cannot stretch the limit: 200 ms into a 500
    // ms limit, the next poll gets 300 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SystemClock().SteadyNow());
    if (left.count() <= 0) break;
    pollfd entry{fd.get(), POLLIN, 0};
    const int rc = poll(&entry, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    break;
  }
  return reap_now();
}

}  // namespace drav
