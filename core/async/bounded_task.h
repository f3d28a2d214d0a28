#pragma once

// Waiting a bounded time for work that must not be cut short: the work goes
// on after the wait gives up.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace drav {

struct BoundedTask {
  // Starts `task` on the awaiting coroutine's executor and answers true when
  // it ends (normally or with a failure, which is swallowed) within `limit`,
  // false when the limit passes first or the wait itself is cancelled. The
  // task is never cancelled by this wait and runs on to its end.
  static boost::asio::awaitable<bool> FinishedWithinAsync(boost::asio::awaitable<void> task,
                                                          std::chrono::steady_clock::duration limit);
};

}  // namespace drav
