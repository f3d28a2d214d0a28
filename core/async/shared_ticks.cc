/*
 * Computes wake-up times from the clock's epoch and the period alone, so loops agree on a tick
 * without sharing any state.
 */
#include "core/async/shared_ticks.h"

#include <utility>

namespace drav {

Clock::SteadyTime NextSharedTick(Clock::SteadyTime now, std::chrono::nanoseconds period) {
  using Ticks = Clock::SteadyTime::duration;
  const Ticks step = std::chrono::duration_cast<Ticks>(period);
  if (step <= Ticks::zero()) return now;
  const Ticks since = now.time_since_epoch();
  // Floor division, so a steady time before the epoch (a test clock's)
  // still rounds up to the next multiple.
  Ticks::rep whole = since.count() / step.count();
  // Division truncates toward zero: -3 by 10 gives 0, lowered here to -1, so the result is 0 and
  // not 10.
  if (since.count() % step.count() < 0) --whole;
  return Clock::SteadyTime(Ticks((whole + 1) * step.count()));
}

Clock::SteadyTime NextSharedTickAfterPass(std::optional<Clock::SteadyTime> last_tick, Clock::SteadyTime pass_started,
                                          Clock::SteadyTime now, std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) return now;
  // The nanosecond less keeps a pass begun exactly on a tick to one period: with period 10, a
  // start at 20 gives 30, not 40.
  const Clock::SteadyTime next =
      last_tick ? *last_tick + period : NextSharedTick(pass_started + period - std::chrono::nanoseconds(1), period);
  // A pass that overran skips the ticks it missed.
  return next > now ? next : NextSharedTick(now, period);
}

boost::asio::awaitable<bool> WaitForSharedTick(const Clock& clock, std::chrono::nanoseconds period,
                                               CancelToken cancel) {
  co_return co_await clock.WaitUntil(NextSharedTick(clock.SteadyNow(), period), std::move(cancel));
}

}  // namespace drav
