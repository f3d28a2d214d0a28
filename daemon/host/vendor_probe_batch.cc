#include "daemon/host/vendor_probe_batch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/async/cancellation.h"
#include "core/async/spawn.h"

namespace drav {

void ProbeBatchWait::Answered() {
  std::lock_guard lock(mutex_);
  if (pending_ > 0 && --pending_ == 0 && wake_) wake_();
}

void ProbeBatchWait::Wait(const Clock& clock, Clock::SteadyTime deadline) {
  boost::asio::io_context loop;
  // Cancelled on the loop's own thread: a CancelSource is loop-only.
  const CancelSource all_answered;
  {
    std::lock_guard lock(mutex_);
    if (pending_ == 0) return;
    wake_ = [&loop, all_answered] { boost::asio::post(loop, [all_answered] { all_answered.Cancel(); }); };
  }
  Spawn(loop.get_executor(), "vendor probe batch wait",
        [](const Clock& clock, Clock::SteadyTime deadline, CancelToken cancel) -> boost::asio::awaitable<void> {
          co_await clock.WaitUntil(deadline, cancel);
        }(clock, deadline, all_answered.Token()));
  loop.run();
  // A probe answering from now on finds no loop to wake.
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
}

}  // namespace drav
