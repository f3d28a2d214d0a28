#pragma once

// A one-holder lock between coroutines on one executor: a waiter yields to
// the loop instead of blocking it.
//
//   if (!co_await lock.Lock(cancel)) co_return Error::Cancelled();
//   AsyncLock::Holder held(lock);
//   ...  // released when `held` goes

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/event.h"

namespace drav {

class AsyncLock {
 public:
  explicit AsyncLock(boost::asio::any_io_executor executor) : released_(std::move(executor)) {}
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // True once this caller holds the lock; false when `cancel` came first.
  boost::asio::awaitable<bool> Lock(CancelToken cancel = {});
  void Unlock();
  bool IsHeld() const { return held_; }

  // Releases a lock taken by Lock() when it goes.
  class Holder {
   public:
    explicit Holder(AsyncLock& lock) : lock_(&lock) {}
    ~Holder() {
      if (lock_ != nullptr) lock_->Unlock();
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

   private:
    AsyncLock* lock_;
  };

 private:
  Event released_;
  bool held_ = false;
};

}  // namespace drav
