#pragma once

// A Clock whose waits complete without sleeping: each wait advances the
// clock by its duration and is recorded, so back-off sequences read as a
// list. Waits of at least `park_at_least` stay pending until cancelled, so
// that attempt time limits do not cut real requests short. Where a test
// moves time itself, testing_support::ManualClock is the clock to use.

#include <chrono>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/clock.h"

namespace drav::testing {

class FakeTime final : public Clock {
 public:
  // Moved by waits, which the Clock interface declares const.
  mutable std::vector<std::chrono::milliseconds> waits;
  std::chrono::nanoseconds park_at_least = std::chrono::nanoseconds::max();

  std::chrono::system_clock::time_point UtcNow() const override { return utc_ + elapsed_; }
  SteadyTime SteadyNow() const override { return steady_ + elapsed_; }
  void Advance(std::chrono::nanoseconds by) const { elapsed_ += std::chrono::duration_cast<std::chrono::microseconds>(by); }

  boost::asio::awaitable<bool> WaitUntil(SteadyTime deadline, CancelToken cancel = {}) const override {
    auto now = SteadyNow();
    co_return co_await WaitFor(deadline > now ? deadline - now : std::chrono::nanoseconds(0), std::move(cancel));
  }

 private:
  boost::asio::awaitable<bool> WaitFor(std::chrono::nanoseconds d, CancelToken cancel) const {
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
    Advance(d);
    co_return true;
  }

  std::chrono::system_clock::time_point utc_ = std::chrono::system_clock::from_time_t(1'700'000'000);
  SteadyTime steady_{};
  mutable std::chrono::microseconds elapsed_{0};
};

}  // namespace drav::testing
