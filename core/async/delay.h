#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"

namespace drav {

// Waits `duration` on the awaiting coroutine's executor. Answers true when the
// time ran out, false when the wait was cancelled first, by `cancel` or by the
// coroutine's own Asio cancellation. Never throws for a cancellation.
boost::asio::awaitable<bool> Delay(std::chrono::steady_clock::duration duration, CancelToken cancel = {});

}  // namespace drav
