#pragma once

// A one-slot asynchronous semaphore for coroutines on one executor: one
// holder at a time, waiters admitted in arrival order, a wait that ends
// quietly when cancelled. Loop-only.
//
//   if (!co_await gate.Acquire(cancel)) co_return;  // cancelled, nothing held
//   ... exclusive work ...
//   gate.Release();

#include <cstddef>
#include <list>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"

namespace drav {

class AsyncSemaphore {
 public:
  // `available` is 1 (free) or 0 (taken by whoever made it).
  explicit AsyncSemaphore(size_t available = 1) : available_(available > 0 ? 1 : 0) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // True once the caller holds the slot; false when `cancel` or the awaiting
  // coroutine's Asio cancellation came first (then nothing is held). A slot
  // handed over at the moment of the cancellation is kept: the answer is true.
  boost::asio::awaitable<bool> Acquire(CancelToken cancel = {});
  // Takes the slot when it is free and nobody waits.
  bool TryAcquire();
  // Hands the slot to the oldest waiter, or frees it. Releasing a free slot
  // changes nothing.
  void Release();

  bool IsFree() const { return available_ > 0; }
  size_t Waiting() const { return waiters_.size(); }

 private:
  struct Waiter;
  size_t available_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace drav
