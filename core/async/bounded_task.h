#pragma once

// Waiting a bounded time for work that must not be cut short: the work goes
// on after the wait gives up.

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"

namespace drav {

struct BoundedTask {
  // Starts `task` (named `name`) on the awaiting coroutine's executor and
  // answers true when it ends (normally or with a failure, which is reported
  // as a spawned task's is) within `limit` on `clock`, false when the limit
  // passes first or the wait itself is cancelled. The task is never cancelled
  // by this wait and runs on to its end.
  static boost::asio::awaitable<bool> FinishedWithinAsync(std::string_view name, boost::asio::awaitable<void> task,
                                                          std::chrono::nanoseconds limit,
                                                          const Clock& clock = SystemClock());
};

}  // namespace drav
