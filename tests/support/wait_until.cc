#include "tests/support/wait_until.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>

namespace drav::testing_support {
namespace {

using Micros = std::chrono::microseconds;

// Looks at `condition` until it holds or `limit` passed, with `pause(span)`
// between two looks, the span growing from 100 µs to `longest`.
template <typename Pause>
bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit, Micros longest, Pause pause) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Micros span{100};
  for (;;) {
    if (condition()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    pause(std::min<Micros>(span, std::chrono::duration_cast<Micros>(deadline - now) + Micros(1)));
    span = std::min<Micros>(span * 2, longest);
  }
}

constexpr Micros kLongestPause = std::chrono::milliseconds(20);
constexpr Micros kLongestFdWait = std::chrono::seconds(1);
// Bounds one look's handlers, so the deadline is seen even when the loop
// never runs dry.
constexpr int kHandlersPerLook = 1000;

// A wait on `io`: runs its ready handlers before each look and waits on the
// loop itself between two looks, so a timer or a socket that comes ready
// ends the pause at once. Calls `quiet` after each look with whether the
// loop ran anything since the previous one.
template <typename Quiet>
bool PollLoopUntil(boost::asio::io_context& io, const std::function<bool()>& condition, std::chrono::milliseconds limit,
                   Micros longest, Quiet quiet) {
  bool ran = false;
  auto look = [&] {
    io.restart();
    for (int run = 0; run < kHandlersPerLook; ++run) {
      if (condition()) return true;
      if (io.poll_one() == 0) break;
      ran = true;
    }
    if (condition()) return true;
    quiet(std::exchange(ran, false));
    return condition();
  };
  return PollUntil(look, limit, longest, [&](Micros span) {
    io.restart();
    if (io.run_one_for(span) > 0) {
      ran = true;
    } else if (io.stopped()) {
      std::this_thread::sleep_for(span);  // no work at all: the loop returned at once
    }
  });
}

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return PollUntil(condition, limit, kLongestPause, [](Micros span) { std::this_thread::sleep_for(span); });
}

bool WaitUntil(const std::function<bool()>& condition, std::span<pollfd> fds, std::chrono::milliseconds limit) {
  // The pause ends early when a descriptor comes ready; its length only
  // bounds how late the limit is seen.
  return PollUntil(condition, limit, kLongestFdWait, [&](Micros span) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(span).count();
    ::poll(fds.data(), fds.size(), static_cast<int>(ms));
  });
}

bool WaitUntil(boost::asio::io_context& io, const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return PollLoopUntil(io, condition, limit, kLongestPause, [](bool) {});
}

bool WaitUntil(boost::asio::io_context& io, const std::function<bool()>& condition, const WhenQuiet& when_quiet,
               std::chrono::milliseconds limit) {
  auto quiet_since = std::chrono::steady_clock::now();
  const Micros longest = std::clamp<Micros>(when_quiet.after, Micros(100), kLongestPause);
  return PollLoopUntil(io, condition, limit, longest, [&](bool ran) {
    const auto now = std::chrono::steady_clock::now();
    if (ran) {
      quiet_since = now;
    } else if (now - quiet_since >= when_quiet.after) {
      when_quiet.action();
      quiet_since = now;
    }
  });
}

void RunLoopFor(boost::asio::io_context& io, std::chrono::milliseconds span) {
  WaitUntil(
      io, [] { return false; }, span);
}

}  // namespace drav::testing_support
