#pragma once

// The one wake-up primitive between coroutines on one executor.
//
// An Event is set once and stays set until Reset(); any number of
// coroutines may wait for it. Used as a one-shot signal (never reset), a
// latch, or a repeatable notification (the single waiter resets it after
// each wake-up). Set() and Reset() belong on the event's executor; from
// another thread, SetFromAnyThread() posts the Set() there.

#include <memory>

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
  const boost::asio::any_io_executor& GetExecutor() const { return executor_; }

  // Posts Set() to the event's executor; `event` is kept alive until then.
  static void SetFromAnyThread(const std::shared_ptr<Event>& event);

  // How a wait treats the Asio cancellation of the awaiting coroutine.
  enum class AsioCancellation {
    // It ends the wait (answer false).
    kEndsWait,
    // It is ignored: for clean-up that must still await something after its
    // caller was cancelled (a killed child's exit, a request's abort). A
    // cancellation arriving during the wait does not make it throw; a
    // coroutine whose cancellation arrived before must have turned Asio's
    // `throw_if_cancelled` off, or the co_await itself throws.
    kIgnored,
  };

  // True once set (at once when it already is); false when `cancel` or (under
  // kEndsWait) the awaiting coroutine's Asio cancellation came first. Never
  // throws for a cancellation, and a later wait works as the first did.
  boost::asio::awaitable<bool> Wait(CancelToken cancel = {},
                                    AsioCancellation asio_cancellation = AsioCancellation::kEndsWait);

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace drav
