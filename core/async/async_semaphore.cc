/*
 * Passes a single slot between coroutines on one executor, without a mutex because nothing here
 * runs in parallel. On a handover `available_` stays 0, so the slot never looks free between two
 * holders.
 */
#include "core/async/async_semaphore.h"

#include <optional>

#include <boost/asio/this_coro.hpp>

#include "core/async/event.h"

namespace drav {

namespace asio = boost::asio;

struct AsyncSemaphore::Waiter {
  explicit Waiter(asio::any_io_executor executor) : granted(std::move(executor)) {}
  Event granted;
};

asio::awaitable<bool> AsyncSemaphore::Acquire(CancelToken cancel) {
  if (TryAcquire()) co_return true;
  if (cancel.IsCancelled()) co_return false;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  auto position = waiters_.insert(waiters_.end(), waiter);
  // The answer is ignored because the event itself tells whether the slot was handed over, even if
  // a cancellation ended the wait.
  co_await waiter->granted.Wait(cancel);
  // Release() took the waiter off the list when it handed the slot over.
  if (waiter->granted.IsSet()) co_return true;
  // Still valid here: list iterators survive changes to other elements, and only a granted waiter
  // has been popped.
  waiters_.erase(position);
  co_return false;
}

bool AsyncSemaphore::TryAcquire() {
  if (available_ == 0 || !waiters_.empty()) return false;
  available_ = 0;
  return true;
}

void AsyncSemaphore::Release() {
  if (!waiters_.empty()) {
    std::shared_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted.Set();
    return;
  }
  available_ = 1;
}

}  // namespace drav
