#pragma once

// The one wake-up primitive between coroutines on one executor.
//
// An Event is set once and stays set until Reset(); any number of
// coroutines may wait for it. Used as a one-shot signal (never reset), a
// latch, or a repeatable notification (the single waiter resets it after
// each wake-up). Set() and Reset() belong on the event's executor; from
// another thread, SetFromAnyThread() posts the Set() there.
//
// A waiting coroutine is parked in the event itself: no timer, so a wait
// and its wake-up cost no system call. A Set() that comes after a
// cancellation ended a wait, but before the waiter ran again, still makes
// that wait's answer true. A parked wait counts as work on the
// executor, as a pending timer would; when the execution context shuts down
// with waits still parked, they are destroyed with it.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"

namespace drav {

class Event {
 public:
  explicit Event(boost::asio::any_io_executor executor);
  // Waits still parked end with false.
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  // As Set(), but the waiters resume here, before this returns, instead of
  // through the executor's queue (for a setter whose next step would only
  // wait behind them). Only where a waiter may run anything: the setter
  // holds nothing a waiter could change or end, and the waiters run on the
  // setter's own single-threaded loop (a waiter on another execution context
  // is resumed through its queue).
  void SetAndResumeHere();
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
  // kEndsWait) the awaiting coroutine's Asio cancellation came first, or the
  // event was destroyed. Never throws for a cancellation, and a later wait
  // works as the first did.
  boost::asio::awaitable<bool> Wait(CancelToken cancel = {},
                                    AsioCancellation asio_cancellation = AsioCancellation::kEndsWait);

  struct Waiter;
  class Registry;

 private:
  void Link(Waiter& waiter);
  void Unlink(Waiter& waiter);
  // Posts the resumption of a waiter that has not been resumed yet.
  void Resume(Waiter& waiter);

  boost::asio::any_io_executor executor_;
  Registry* registry_;
  Event* registry_prev_ = nullptr;  // links of the intrusive lists; none at a list's ends
  Event* registry_next_ = nullptr;
  Waiter* head_ = nullptr;  // the waiters, first come first; none while no one waits
  Waiter* tail_ = nullptr;
  bool set_ = false;
};

}  // namespace drav
