#pragma once

// Shared ticks for periodic work that many owners repeat (one loop a hosted
// agent, say) and that need not run at an instant of its own. A loop that
// waits for the next tick of its period, rather than for the period from
// its own last pass, wakes at the whole multiples of the period on the
// steady clock: every loop of that period, whenever it started, wakes with
// the others, so the daemon wakes once a tick however many loops wait
// (and a tick of a period that divides another's falls on the other's
// ticks too).

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"

namespace drav {

// The first whole multiple of `period` on the steady clock after `now`;
// `now` itself for a period of zero or less.
Clock::SteadyTime NextSharedTick(Clock::SteadyTime now, std::chrono::nanoseconds period);

// The tick a loop of `period` waits for after a pass that began at
// `pass_started`. A pass that followed the wait for `last_tick` waits for the
// tick after it. Any other pass (the loop's first, or one after a wait of
// another kind) waits a whole period at least, and then for the tick: a loop
// that began just before a tick does not pass again at once, so what comes
// within a period of its pass still waits for the next one together. Never
// a tick already past `now`.
Clock::SteadyTime NextSharedTickAfterPass(std::optional<Clock::SteadyTime> last_tick, Clock::SteadyTime pass_started,
                                          Clock::SteadyTime now, std::chrono::nanoseconds period);

// Waits on `clock` until its next shared tick of `period`: true when it
// came, false when `cancel` or the coroutine's own Asio cancellation did
// first (as Clock::WaitUntil).
boost::asio::awaitable<bool> WaitForSharedTick(const Clock& clock, std::chrono::nanoseconds period,
                                               CancelToken cancel = {});

}  // namespace drav
