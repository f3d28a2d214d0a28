#pragma once

// Wake-ups between coroutines on one executor, built on Asio timers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace drav::signalr {

// A one-shot event: Set() once, any number of waiters.
class OneShotSignal {
 public:
  explicit OneShotSignal(boost::asio::any_io_executor executor);
  void Set();
  bool is_set() const { return set_; }
  // True once set; false when the awaiting coroutine was cancelled first.
  boost::asio::awaitable<bool> Wait();

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

// A repeatable wake-up for one waiter: Notify() before or during Wait()
// makes it return.
class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor executor);
  void Notify();
  boost::asio::awaitable<void> Wait();

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace drav::signalr
