#pragma once

// A manual clock and a delay that completes without sleeping: each wait
// advances the clock by its duration and is recorded. Waits of at least
// `park_at_least` stay pending until cancelled, so that attempt time limits
// do not cut real requests short.

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/time_provider.h"

namespace drav::testing {

class ManualClock final : public Clock {
 public:
  std::chrono::system_clock::time_point UtcNow() const override { return utc_ + elapsed_; }
  std::chrono::steady_clock::time_point SteadyNow() const override { return steady_ + elapsed_; }
  void Advance(std::chrono::nanoseconds by) { elapsed_ += std::chrono::duration_cast<std::chrono::microseconds>(by); }
  // Waits go through FakeTime::Wait, never through the clock itself.
  boost::asio::awaitable<bool> WaitUntil(SteadyTime, CancelToken) const override { co_return false; }

 private:
  std::chrono::system_clock::time_point utc_ = std::chrono::system_clock::from_time_t(1'700'000'000);
  std::chrono::steady_clock::time_point steady_{};
  std::chrono::microseconds elapsed_{0};
};

struct FakeTime {
  ManualClock clock;
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::nanoseconds park_at_least = std::chrono::nanoseconds::max();

  TimeProvider Provider() {
    return TimeProvider{&clock, [this](std::chrono::nanoseconds d, CancelToken cancel) { return Wait(d, cancel); }};
  }

  boost::asio::awaitable<bool> Wait(std::chrono::nanoseconds d, CancelToken cancel) {
    auto executor = co_await boost::asio::this_coro::executor;
    if (cancel.IsCancelled()) co_return false;
    if (d >= park_at_least) {
      boost::asio::steady_timer parked(executor, boost::asio::steady_timer::time_point::max());
      auto registration = cancel.OnCancel([&parked] { parked.cancel(); });
      boost::system::error_code ec;
      co_await parked.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return false;
    }
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    if (cancel.IsCancelled()) co_return false;
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    clock.Advance(d);
    co_return true;
  }
};

}  // namespace drav::testing
