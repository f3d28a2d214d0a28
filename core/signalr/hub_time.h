#pragma once

// Time for the hub client's keep-alive, time-outs and reconnect delays;
// tests substitute ManualHubTime to drive them without waiting.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace drav::signalr {

class HubTime {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~HubTime() = default;
  virtual TimePoint Now() const = 0;
  // Completes once Now() has reached `deadline`. Honours the awaiting
  // coroutine's cancellation (it then throws operation_aborted).
  virtual boost::asio::awaitable<void> WaitUntil(TimePoint deadline) = 0;
};

// The steady clock and Asio timers.
std::shared_ptr<HubTime> SystemHubTime();

// Time that moves only when told. Advance() may be called from any thread;
// waiters are woken on their own executors.
class ManualHubTime : public HubTime {
 public:
  TimePoint Now() const override;
  boost::asio::awaitable<void> WaitUntil(TimePoint deadline) override;

  void Advance(std::chrono::nanoseconds step);
  // How many coroutines are waiting now; lets a test wait until the client
  // has armed its timers before advancing.
  size_t WaiterCount() const;

 private:
  struct Waiter;
  mutable std::mutex mutex_;
  TimePoint now_{std::chrono::hours(1)};
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace drav::signalr
