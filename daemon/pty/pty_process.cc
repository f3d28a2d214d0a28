/*
 * Completes each asynchronous process call without suspending or touching a terminal: a read
 * reports the end of output at once, a write succeeds with its bytes dropped, and the stop, wait
 * and disposal simply return.
 */
#include "daemon/pty/pty_process.h"

#include <boost/asio/awaitable.hpp>

namespace drav {

boost::asio::awaitable<Result<std::optional<std::string>>> NoopPtyProcess::ReadOutputAsync(CancelToken) {
  co_return std::optional<std::string>();
}

boost::asio::awaitable<Result<void>> NoopPtyProcess::WriteAsync(std::string) { co_return Result<void>(); }

boost::asio::awaitable<void> NoopPtyProcess::TerminateAsync(std::optional<std::chrono::milliseconds>) { co_return; }

boost::asio::awaitable<void> NoopPtyProcess::WaitForExitAsync(std::optional<std::chrono::milliseconds>) { co_return; }

boost::asio::awaitable<void> NoopPtyProcess::DisposeAsync() { co_return; }

}  // namespace drav
