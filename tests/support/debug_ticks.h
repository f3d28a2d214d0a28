#pragma once

// The daemon's periodic loops take a shortened tick from their
// DRAV_DEBUG_*_TICK_MS settings only in debug builds; a release build keeps
// its fixed ticks (a minute for the spool drain). A daemon test whose
// patience rests on a shortened tick asks here whether it has one.

#include <string>

namespace drav::testing_support {

// Empty when the daemon under test honours the debug tick settings (it is
// built with the tests, so a debug build of the tests means a debug
// daemon); otherwise the reason to skip.
inline std::string DebugTicksUnavailable() {
#ifdef NDEBUG
  return "a release build keeps the daemon's fixed ticks: the DRAV_DEBUG_*_TICK_MS settings this test relies on "
         "are honoured only by debug builds";
#else
  return "";
#endif
}

}  // namespace drav::testing_support
