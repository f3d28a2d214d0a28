#include "core/async/change_signal.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drav {

namespace asio = boost::asio;

struct ChangeSignal::Waiter {
  explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor), asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;  // touched on the waiter's executor only
};

void ChangeSignal::Pulse() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    ++version_;
    woken.swap(waiters_);
  }
  // Timers are not thread-safe: each waiter is woken on its own executor.
  for (auto& waiter : woken) {
    asio::post(waiter->timer.get_executor(), [waiter] {
      waiter->woken = true;
      waiter->timer.cancel();
    });
  }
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
  CancelRegistration registration = cancel.OnCancel([&] { waiter->timer.cancel(); });
  for (;;) {
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (waiter->woken) co_return true;
    if (cancel.IsCancelled() || state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

}  // namespace drav
