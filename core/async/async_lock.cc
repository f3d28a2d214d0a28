#include "core/async/async_lock.h"

namespace drav {

boost::asio::awaitable<bool> AsyncLock::Lock(CancelToken cancel) {
  while (held_) {
    // Every waiter wakes at a release; the first to run takes the lock and
    // the others wait for the next release.
    if (!co_await released_.Wait(cancel)) co_return false;
  }
  if (cancel.IsCancelled()) co_return false;
  held_ = true;
  released_.Reset();
  co_return true;
}

void AsyncLock::Unlock() {
  held_ = false;
  released_.Set();
}

}  // namespace drav
