#include "daemon/host/vendor_probe_batch.h"

#include <boost/asio/this_coro.hpp>

#include "core/async/spawn.h"

namespace drav {

void ProbeBatchWait::Answered() {
  std::lock_guard lock(mutex_);
  if (pending_ > 0 && --pending_ == 0 && all_answered_) Event::SetFromAnyThread(all_answered_);
}

void ProbeBatchWait::Wait(const Clock& clock, Clock::SteadyTime deadline) {
  RunToCompletion("vendor probe batch wait", WaitAsync(clock, deadline));
}

boost::asio::awaitable<void> ProbeBatchWait::WaitAsync(const Clock& clock, Clock::SteadyTime deadline) {
  auto all_answered = std::make_shared<Event>(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (pending_ == 0) co_return;
    all_answered_ = all_answered;
  }
  const Clock::SteadyTime now = clock.SteadyNow();
  if (now < deadline) {
    TimeLimit limit = co_await TimeLimit::Start(clock, deadline - now, CancelToken());
    co_await all_answered->Wait(limit.Token());
  }
  // A probe answering from now on finds no loop to wake.
  std::lock_guard lock(mutex_);
  all_answered_.reset();
}

}  // namespace drav
