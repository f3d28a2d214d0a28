/*
 * Starts a child and keeps just its pid, and separately waits for such a pid to exit so that it
 * can be reaped.
 */
#include "core/process/unwaited_child.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/process/child_exit_watch.h"

namespace drav {

namespace asio = boost::asio;

Result<pid_t> StartUnwaitedChild(const SpawnRequest& request) {
  Result<SpawnedChild> child = SpawnChild(request);
  if (!child) return child.error();
  return child->pid;
}

asio::awaitable<void> CollectChildExitAsync(pid_t pid) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pidfd(executor);
  asio::steady_timer poll_timer(executor);
  OpenPidFd(pid, pidfd);
  // The pid is reaped only after the wait reports an exit; otherwise it is left alone.
  if (co_await AwaitChildExit(pid, pidfd, poll_timer)) ReapExitedChild(pid);
}

}  // namespace drav
