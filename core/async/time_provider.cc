/*
 * Turns a deadline into a duration by the provider's clock, then waits through its replaceable
 * delay function.
 */
#include "core/async/time_provider.h"

#include "core/async/delay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace drav {

namespace asio = boost::asio;

DelayFunction AsioDelay() {
  return [](std::chrono::nanoseconds duration, CancelToken cancel) { return Delay(duration, std::move(cancel)); };
}

TimeProvider TimeProvider::System() { return TimeProvider(&SystemClock(), AsioDelay()); }

asio::awaitable<bool> TimeProvider::WaitUntil(SteadyTime deadline, CancelToken cancel) const {
  // Kept in the coroutine frame, so the callable outlasts the wait even if this provider goes
  // meanwhile.
  DelayFunction delay_copy = delay;
  const auto now = clock->SteadyNow();
  // A deadline already past becomes a zero wait.
  co_return co_await delay_copy(deadline > now ? deadline - now : std::chrono::nanoseconds(0), std::move(cancel));
}

}  // namespace drav
