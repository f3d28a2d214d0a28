#include "core/async/async_gate.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drav {

namespace asio = boost::asio;

namespace async_detail {

struct Sleeper {
  explicit Sleeper(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;      // under the owner's mutex
  bool cancelled = false;  // under the owner's mutex
};

std::shared_ptr<Sleeper> MakeSleeper(const asio::any_io_executor& executor) {
  return std::make_shared<Sleeper>(executor);
}

namespace {

// Moving the expiry into the past ends a pending wait and makes a wait that
// has not begun yet end at once, so no wake-up is lost.
void Ring(const std::shared_ptr<Sleeper>& sleeper) {
  asio::post(sleeper->timer.get_executor(),
             [sleeper] { sleeper->timer.expires_at(asio::steady_timer::time_point::min()); });
}

}  // namespace

void Wake(const std::shared_ptr<Sleeper>& sleeper) {
  sleeper->woken = true;
  Ring(sleeper);
}

bool Woken(const Sleeper& sleeper) { return sleeper.woken; }

asio::awaitable<bool> Sleep(std::shared_ptr<Sleeper> sleeper, std::mutex& mutex, CancelToken cancel) {
  CancelRegistration registration = cancel.OnCancel([sleeper, &mutex] {
    {
      std::lock_guard lock(mutex);
      sleeper->cancelled = true;
    }
    Ring(sleeper);
  });
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (sleeper->woken) co_return true;
      if (sleeper->cancelled) co_return false;
    }
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      std::lock_guard lock(mutex);
      co_return sleeper->woken;
    }
    boost::system::error_code ec;
    co_await sleeper->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace async_detail

AsyncGate::Permit& AsyncGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    Release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void AsyncGate::Permit::Release() {
  if (AsyncGate* gate = std::exchange(gate_, nullptr)) gate->Leave();
}

asio::awaitable<std::optional<AsyncGate::Permit>> AsyncGate::EnterAsync(CancelToken cancel) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<async_detail::Sleeper> sleeper;
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      co_return Permit(this);
    }
    if (cancel.IsCancelled()) co_return std::nullopt;
    sleeper = async_detail::MakeSleeper(executor);
    waiters_.push_back(sleeper);
  }
  const bool woken = co_await async_detail::Sleep(sleeper, mutex_, std::move(cancel));
  {
    std::lock_guard lock(mutex_);
    if (woken || async_detail::Woken(*sleeper)) {
      // The permit was handed over; a waiter that gave up meanwhile passes it on.
      if (woken) co_return Permit(this);
    } else {
      std::erase(waiters_, sleeper);
      co_return std::nullopt;
    }
  }
  Leave();
  co_return std::nullopt;
}

void AsyncGate::Leave() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  std::shared_ptr<async_detail::Sleeper> next = std::move(waiters_.front());
  waiters_.pop_front();
  async_detail::Wake(next);  // the permit passes to it directly
}

size_t AsyncGate::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace drav
