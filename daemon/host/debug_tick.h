#pragma once

#include <chrono>

namespace drav {

// A periodic loop's tick, or how long start-up waits for a step. Debug
// builds let the daemon tests shorten it through the named variable
// (milliseconds, at most a minute), so that a replaced program is noticed,
// a spool drained or the accounts sent again within a test's patience;
// release builds always use the fixed value.
std::chrono::nanoseconds DebugTick(const char* variable, std::chrono::nanoseconds tick);

}  // namespace drav
