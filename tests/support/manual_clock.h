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
class ManualClock : public Clock {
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
  // The deadlines the waiting coroutines wait for, earliest first: a test
  // sees whether the code under test wakes at an instant of its own.
  std::vector<SteadyTime> WaiterDeadlines() const;

  struct Waiter;

 private:
  // Shared with the waits: a wait that a loop destroys after the clock has
  // gone (a fixture's loop declared before its clock) unregisters from
  // nothing.
  struct State {
    std::mutex mutex;
    std::chrono::system_clock::time_point utc_now;
    SteadyTime steady_now{std::chrono::hours(1)};
    std::vector<std::shared_ptr<Waiter>> waiters;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A ManualClock whose waits move it: each wait completes at once (after one
// turn of the loop), advances the clock by its length and is recorded, so a
// back-off sequence reads as a list. Waits of at least `park_at_least` stay
// pending until cancelled, so that attempt time limits do not cut real
// requests short.
class FakeTime final : public ManualClock {
 public:
  FakeTime();

  boost::asio::awaitable<bool> WaitUntil(SteadyTime deadline, CancelToken cancel = {}) const override;

  // Moved by waits, which the Clock interface declares const.
  mutable std::vector<std::chrono::milliseconds> waits;
  std::chrono::nanoseconds park_at_least = std::chrono::nanoseconds::max();
};

}  // namespace drav::testing_support
