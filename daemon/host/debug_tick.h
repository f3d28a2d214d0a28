#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"

namespace drav {

// A periodic loop's tick, or how long start-up waits for a step. Debug
// builds let the daemon tests shorten it through the named variable
// (milliseconds, at most a minute), so that a replaced program is noticed,
// a spool drained or the accounts sent again within a test's patience;
// release builds always use the fixed value.
std::chrono::nanoseconds DebugTick(const char* variable, std::chrono::nanoseconds tick);

// A point of start-up that a daemon test holds, so that what the test does
// meanwhile meets the step after it: in debug builds, when the named
// variable gives the path of a FIFO, says so on standard error ("debug
// hold: <variable> waits on <path>") and waits, without holding up the
// loop, until a byte can be read from it or `cancel` fires. Release builds
// and an unset variable go on at once.
boost::asio::awaitable<void> DebugHold(const char* variable, CancelToken cancel);

}  // namespace drav
