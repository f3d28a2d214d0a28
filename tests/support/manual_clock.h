#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "core/async/clock.h"

namespace drav::testing_support {

// A clock that stands still until the test moves it. Waits complete when
// Advance() moves the steady time past their deadline. Advance() may be
// called from any thread; waiters wake on their own executors.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point utc_now = {});

  std::chrono::system_clock::time_point UtcNow() const override;
  SteadyTime SteadyNow() const override;
  boost::asio::awaitable<bool> WaitUntil(SteadyTime deadline, CancelToken cancel = {}) const override;

  void Advance(std::chrono::nanoseconds by);
  void SetUtcNow(std::chrono::system_clock::time_point now);
  // How many coroutines wait now: a test waits until the code under test
  // armed its timers before it advances.
  size_t WaiterCount() const;

  struct Waiter;

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point utc_now_;
  SteadyTime steady_now_{std::chrono::hours(1)};
  mutable std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace drav::testing_support
