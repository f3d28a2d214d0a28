#include "tests/support/manual_clock.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drav::testing_support {

namespace asio = boost::asio;

struct ManualClock::Waiter {
  Waiter(asio::any_io_executor executor, SteadyTime at)
      : timer(std::move(executor), asio::steady_timer::time_point::max()), deadline(at) {}
  asio::steady_timer timer;
  SteadyTime deadline;
};

ManualClock::ManualClock(std::chrono::system_clock::time_point utc_now) { state_->utc_now = utc_now; }

std::chrono::system_clock::time_point ManualClock::UtcNow() const {
  std::lock_guard lock(state_->mutex);
  return state_->utc_now;
}

Clock::SteadyTime ManualClock::SteadyNow() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady_now;
}

asio::awaitable<bool> ManualClock::WaitUntil(SteadyTime deadline, CancelToken cancel) const {
  // As the system clock: a coroutine already cancelled gets false, not a throw.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (cancel.IsCancelled() || state.cancelled() != asio::cancellation_type::none) co_return false;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, deadline);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->steady_now >= deadline) co_return true;
    state_->waiters.push_back(waiter);
  }
  struct Unregister {
    std::weak_ptr<State> state;
    Waiter* waiter;
    ~Unregister() {
      const std::shared_ptr<State> held = state.lock();
      if (!held) return;
      std::lock_guard lock(held->mutex);
      std::erase_if(held->waiters, [this](const auto& w) { return w.get() == waiter; });
    }
  } unregister{state_, waiter.get()};
  const std::weak_ptr<State> weak_state = state_;
  bool cancelled = false;
  // A cancelled wait stops counting as a waiter at once, not when its
  // coroutine next runs: a test that waits for the code's timers to be armed
  // must not take a wait just given up for one of them.
  CancelRegistration registration = cancel.OnCancel([&] {
    cancelled = true;
    if (const std::shared_ptr<State> held = weak_state.lock()) {
      std::lock_guard lock(held->mutex);
      std::erase_if(held->waiters, [&](const auto& w) { return w == waiter; });
    }
    waiter->timer.cancel();
  });
  for (;;) {
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const std::shared_ptr<State> held = weak_state.lock();
    if (!held) co_return false;
    {
      std::lock_guard lock(held->mutex);
      if (held->steady_now >= deadline) co_return true;
    }
    if (cancelled) co_return false;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
}

void ManualClock::Advance(std::chrono::nanoseconds by) {
  // Posted under the lock: a waiter still registered has not left its wait
  // (leaving takes the lock), so its executor's loop still exists. Posting
  // after the lock let a wait woken by an earlier Advance end, and its
  // thread's loop go, in between: a post into a destroyed loop.
  std::lock_guard lock(state_->mutex);
  state_->utc_now += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  state_->steady_now += std::chrono::duration_cast<SteadyTime::duration>(by);
  for (const auto& waiter : state_->waiters) {
    if (waiter->deadline <= state_->steady_now) {
      asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    }
  }
}

void ManualClock::SetUtcNow(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(state_->mutex);
  state_->utc_now = now;
}

size_t ManualClock::WaiterCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

std::vector<Clock::SteadyTime> ManualClock::WaiterDeadlines() const {
  std::vector<SteadyTime> deadlines;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& waiter : state_->waiters) deadlines.push_back(waiter->deadline);
  }
  std::sort(deadlines.begin(), deadlines.end());
  return deadlines;
}

FakeTime::FakeTime() : ManualClock(std::chrono::system_clock::from_time_t(1'700'000'000)) {}

asio::awaitable<bool> FakeTime::WaitUntil(SteadyTime deadline, CancelToken cancel) const {
  const auto now = SteadyNow();
  const std::chrono::nanoseconds length = deadline > now ? deadline - now : std::chrono::nanoseconds(0);
  auto executor = co_await asio::this_coro::executor;
  if (cancel.IsCancelled()) co_return false;
  if (length >= park_at_least) {
    asio::steady_timer parked(executor, asio::steady_timer::time_point::max());
    auto registration = cancel.OnCancel([&parked] { parked.cancel(); });
    boost::system::error_code ec;
    co_await parked.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return false;
  }
  co_await asio::post(executor, asio::use_awaitable);
  if (cancel.IsCancelled()) co_return false;
  waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(length));
  // The clock's own state: moving it is what a wait here means.
  const_cast<FakeTime*>(this)->Advance(length);
  co_return true;
}

}  // namespace drav::testing_support
