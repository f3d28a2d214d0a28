#pragma once

// The clock and cancellable waits that every budgeted call takes, so that
// back-off and deadlines are tested without sleeping.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"

namespace drav {

// Waits `duration` on the current executor; answers true when the time passed,
// false when `cancel` fired first.
using DelayFunction = std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds duration, CancelToken cancel)>;

// An Asio steady timer on the awaiting coroutine's executor.
DelayFunction AsioDelay();

// Being replaced by Clock: a clock whose waits go through `delay`.
struct TimeProvider : Clock {
  const Clock* clock = nullptr;
  DelayFunction delay;

  TimeProvider() = default;
  TimeProvider(const Clock* c, DelayFunction d) : clock(c), delay(std::move(d)) {}

  const Clock& GetClock() const { return *clock; }
  static TimeProvider System();

  std::chrono::system_clock::time_point UtcNow() const override { return clock->UtcNow(); }
  SteadyTime SteadyNow() const override { return clock->SteadyNow(); }
  boost::asio::awaitable<bool> WaitUntil(SteadyTime deadline, CancelToken cancel = {}) const override;
};

}  // namespace drav
