#include "core/signalr/hub_time.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drav::signalr {
namespace {

namespace asio = boost::asio;

class SystemTime : public HubTime {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> WaitUntil(TimePoint deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<HubTime> SystemHubTime() {
  static const std::shared_ptr<HubTime> time = std::make_shared<SystemTime>();
  return time;
}

struct ManualHubTime::Waiter {
  Waiter(asio::any_io_executor executor, TimePoint at) : timer(executor, asio::steady_timer::time_point::max()), deadline(at) {}
  asio::steady_timer timer;
  TimePoint deadline;
};

ManualHubTime::TimePoint ManualHubTime::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

asio::awaitable<void> ManualHubTime::WaitUntil(TimePoint deadline) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, deadline);
  {
    std::lock_guard lock(mutex_);
    if (now_ >= deadline) co_return;
    waiters_.push_back(waiter);
  }
  struct Unregister {
    ManualHubTime* time;
    Waiter* waiter;
    ~Unregister() {
      std::lock_guard lock(time->mutex_);
      std::erase_if(time->waiters_, [this](const auto& w) { return w.get() == waiter; });
    }
  } unregister{this, waiter.get()};
  for (;;) {
    boost::system::error_code ec;
    // A cancellation of the awaiting coroutine throws here.
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (Now() >= deadline) co_return;
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

void ManualHubTime::Advance(std::chrono::nanoseconds step) {
  std::vector<std::shared_ptr<Waiter>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(step);
    for (const auto& waiter : waiters_) {
      if (waiter->deadline <= now_) due.push_back(waiter);
    }
  }
  for (auto& waiter : due) {
    asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
  }
}

size_t ManualHubTime::WaiterCount() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace drav::signalr
