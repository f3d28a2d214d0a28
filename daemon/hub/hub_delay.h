#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/signalr/hub_time.h"

namespace drav {

// Waits `duration` on `time`. True when the time passed, false when `cancel`
// (or the awaiting coroutine's own cancellation) ended the wait first.
boost::asio::awaitable<bool> HubDelay(std::shared_ptr<signalr::HubTime> time, std::chrono::nanoseconds duration,
                                      CancelToken cancel);

}  // namespace drav
