#pragma once

// What is left of one time allowance, measured on the clock from when the
// allowance was made; steps run in sequence each get exactly what is left.

#include <algorithm>
#include <chrono>

#include "core/async/clock.h"

namespace drav {

class TimeAllowance {
 public:
  TimeAllowance(const Clock& clock, std::chrono::milliseconds allowance)
      : clock_(clock), start_(clock.SteadyNow()), allowance_(allowance) {}

  // Never more than the allowance (a clock that went back counts as none
  // elapsed); not positive once it is spent.
  std::chrono::milliseconds Remaining() const {
    const auto elapsed = std::max(clock_.SteadyNow() - start_, Clock::SteadyTime::duration::zero());
    return std::chrono::duration_cast<std::chrono::milliseconds>(allowance_ - elapsed);
  }

 private:
  const Clock& clock_;
  Clock::SteadyTime start_;
  std::chrono::milliseconds allowance_;
};

}  // namespace drav
