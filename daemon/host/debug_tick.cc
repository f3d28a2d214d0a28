#include "daemon/host/debug_tick.h"

#include <cstdlib>

namespace drav {

std::chrono::nanoseconds DebugTick(const char* variable, std::chrono::nanoseconds tick) {
#ifndef NDEBUG
  if (const char* text = std::getenv(variable); text != nullptr) {
    char* end = nullptr;
    const long milliseconds = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && milliseconds > 0 && milliseconds <= 60'000) {
      return std::chrono::milliseconds(milliseconds);
    }
  }
#else
  (void)variable;
#endif
  return tick;
}

}  // namespace drav
