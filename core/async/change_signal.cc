#include "core/async/change_signal.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "core/async/event.h"

namespace drav {

namespace asio = boost::asio;

struct ChangeSignal::Waiter {
  explicit Waiter(asio::any_io_executor executor) : woken(std::make_shared<Event>(std::move(executor))) {}
  std::shared_ptr<Event> woken;
};

void ChangeSignal::Pulse() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    ++version_;
    woken.swap(waiters_);
  }
  // Each waiter is woken on its own executor.
  for (auto& waiter : woken) Event::SetFromAnyThread(waiter->woken);
}

uint64_t ChangeSignal::Version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

asio::awaitable<bool> ChangeSignal::WaitBeyond(uint64_t version, CancelToken cancel) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (version_ > version) co_return true;
    if (cancel.IsCancelled() || state.cancelled() != asio::cancellation_type::none) co_return false;
    waiters_.push_back(waiter);
  }
  struct Unregister {
    ChangeSignal* signal;
    Waiter* waiter;
    ~Unregister() {
      std::lock_guard lock(signal->mutex_);
      std::erase_if(signal->waiters_, [this](const auto& w) { return w.get() == waiter; });
    }
  } unregister{this, waiter.get()};
  co_return co_await waiter->woken->Wait(std::move(cancel));
}

}  // namespace drav
