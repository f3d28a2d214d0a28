#pragma once

#include <chrono>

namespace drav {

// Time source, injectable so that back-off, deadlines and time stamps can be
// tested without sleeping. Production code takes a Clock& and is given
// SystemClock(); tests pass a ManualClock (tests/support).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point UtcNow() const = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
};

Clock& SystemClock();

}  // namespace drav
