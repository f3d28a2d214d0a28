#pragma once

// The one way a test waits for something that happens on another thread or
// in another process: poll `condition` until it holds or `limit` passed.
// Limits are generous (a loaded 2-core machine under the sanitizers is
// slow); the test moves on as soon as the condition holds, so a generous
// limit costs nothing when things work. Never a fixed sleep, never a spin.

#include <poll.h>

#include <chrono>
#include <functional>
#include <span>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace drav::testing_support {

inline constexpr std::chrono::seconds kGenerousWait{60};

// True once `condition` held; false when `limit` passed first. Polls with a
// short, growing pause.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kGenerousWait);

// The same for a condition that changes only when one of `fds` comes ready
// (a child's pipes): between two looks it blocks in poll() on them instead
// of pausing, so it looks again the moment one does.
bool WaitUntil(const std::function<bool()>& condition, std::span<pollfd> fds,
               std::chrono::milliseconds limit = kGenerousWait);

// The same for a test that drives an event loop of its own: before each look
// it runs the handlers of `io` that are ready (timers due, sockets readable,
// work posted), one at a time, until `condition` holds or none is ready. A
// handler that keeps posting work cannot keep the wait from its limit.
bool WaitUntil(boost::asio::io_context& io, const std::function<bool()>& condition,
               std::chrono::milliseconds limit = kGenerousWait);

// What a wait on a loop does each time the loop has run nothing for `after`
// on the wall clock: for a test that moves a manual clock on only once the
// code under test has nothing else to do.
struct WhenQuiet {
  std::chrono::milliseconds after;
  std::function<void()> action;
};
bool WaitUntil(boost::asio::io_context& io, const std::function<bool()>& condition, const WhenQuiet& when_quiet,
               std::chrono::milliseconds limit = kGenerousWait);

// Runs the handlers of `io` as they come ready for `span`, for a test that
// checks something did not happen meanwhile.
void RunLoopFor(boost::asio::io_context& io, std::chrono::milliseconds span);

}  // namespace drav::testing_support
