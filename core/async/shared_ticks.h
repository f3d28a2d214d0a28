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

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"

namespace drav {

// The first whole multiple of `period` on the steady clock after `now`;
// `now` itself for a period of zero or less.
Clock::SteadyTime NextSharedTick(Clock::SteadyTime now, std::chrono::nanoseconds period);

// Waits on `clock` until its next shared tick of `period`: true when it
// came, false when `cancel` or the coroutine's own Asio cancellation did
// first (as Clock::WaitUntil).
boost::asio::awaitable<bool> WaitForSharedTick(const Clock& clock, std::chrono::nanoseconds period,
                                               CancelToken cancel = {});

}  // namespace drav
