#pragma once

// The time allowance for redacting one line (or a run of lines that share
// it), measured on a monotonic clock from the moment it is made.

#include <chrono>
#include <functional>
#include <stdexcept>

#include "core/async/clock.h"

namespace drav {

// Check() found the budget spent.
class RedactionBudgetExceededError : public std::runtime_error {
 public:
  RedactionBudgetExceededError() : std::runtime_error("The redaction budget was spent.") {}
};

class RedactionBudget {
 public:
  static constexpr std::chrono::seconds kDefault{1};

  RedactionBudget(const Clock& clock, std::chrono::nanoseconds allowance)
      : clock_(clock), start_(clock.SteadyNow()), allowance_(allowance) {}

  // Throws RedactionBudgetExceededError once the elapsed time reaches the
  // allowance.
  void Check() const {
    if (clock_.get().SteadyNow() - start_ >= allowance_) throw RedactionBudgetExceededError();
  }

  // The clock that pattern operations measure their match time-outs on.
  const Clock& clock() const { return clock_; }

 private:
  std::reference_wrapper<const Clock> clock_;
  Clock::SteadyTime start_;
  std::chrono::nanoseconds allowance_;
};

}  // namespace drav
