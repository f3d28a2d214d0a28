#pragma once

// The one wake-up primitive between coroutines on one executor.
//
// An Event is set once and stays set until Reset(); any number of
// coroutines may wait for it. Used as a one-shot signal (never reset), a
// latch, or a repeatable notification (the single waiter resets it after
// each wake-up).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/async/cancellation.h"

namespace drav {

class Event {
 public:
  explicit Event(boost::asio::any_io_executor executor);

  void Set();
  void Reset() { set_ = false; }
  bool IsSet() const { return set_; }

  // True once set (at once when it already is); false when `cancel` or the
  // awaiting coroutine's Asio cancellation came first. Never throws for a
  // cancellation.
  boost::asio::awaitable<bool> Wait(CancelToken cancel = {});

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace drav
