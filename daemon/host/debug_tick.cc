/*
 * In builds without NDEBUG, environment variables can replace a wait or pause a coroutine; with
 * NDEBUG the variable is never read, so the tick comes back unchanged and the hold finishes at
 * once.
 */
#include "daemon/host/debug_tick.h"

#include <fcntl.h>

#include <cstdlib>
#include <string>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging/stderr_lines.h"

namespace drav {

std::chrono::nanoseconds DebugTick(const char* variable, std::chrono::nanoseconds tick) {
#ifndef NDEBUG
  if (const char* text = std::getenv(variable); text != nullptr) {
    char* end = nullptr;
    const long milliseconds = std::strtol(text, &end, 10);
    // The whole text must be a number in range: "250" gives 250 ms, while "250ms", an empty text,
    // "0" and "60001" all fall through to the given tick.
    if (end != text && *end == '\0' && milliseconds > 0 && milliseconds <= 60'000) {
      return std::chrono::milliseconds(milliseconds);
    }
  }
#else
  (void)variable;
#endif
  return tick;
}

boost::asio::awaitable<void> DebugHold(const char* variable, CancelToken cancel) {
#ifndef NDEBUG
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') co_return;
  // Non-blocking, so that the open does not wait for the test's writer.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) co_return;
  // The test learns here that the daemon reached the hold.
  WriteStderrLine(std::string("debug hold: ") + variable + " waits on " + path);
  // The descriptor owns fd from here and closes it on every way out of the coroutine.
  boost::asio::posix::stream_descriptor hold(co_await boost::asio::this_coro::executor, fd);
  // Declared after hold, so it is destroyed first, while the descriptor its callback refers to
  // still exists.
  auto registration = cancel.OnCancel([&hold] {
    boost::system::error_code ignored;
    hold.cancel(ignored);
  });
  boost::system::error_code ec;
  // Waits for readability without consuming the byte. A cancel lands in ec instead of being
  // thrown, so both outcomes end the hold normally.
  co_await hold.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
#else
  (void)variable;
  (void)cancel;
  co_return;
#endif
}

}  // namespace drav
