#pragma once

// The time left of a multi-step workspace operation: its start on the
// clock's monotonic counter and its budget. Each step is given Left() as it
// starts; it may be zero or negative once the budget is spent.

#include <chrono>

#include "core/async/clock.h"

namespace drav {

class WorkspaceBudget {
 public:
  // `clock` outlives the budget.
  WorkspaceBudget(const Clock& clock, std::chrono::nanoseconds budget)
      : clock_(clock), start_(clock.SteadyNow()), budget_(budget) {}

  std::chrono::nanoseconds Left() const { return budget_ - (clock_.SteadyNow() - start_); }

 private:
  const Clock& clock_;
  Clock::SteadyTime start_;
  std::chrono::nanoseconds budget_;
};

}  // namespace drav
