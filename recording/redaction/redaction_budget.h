#pragma once

// The time allowance for redacting one line (or a run of lines that share
// it), measured on a monotonic clock from the moment it is made.

#include <chrono>
#include <functional>
#include <stdexcept>

#include "core/async/clock.h"
#include "core/async/clock_read_countdown.h"

namespace drav {

// Check() found the budget spent.
class RedactionBudgetExceededError : public std::runtime_error {
 public:
  RedactionBudgetExceededError() : std::runtime_error("The redaction budget was spent.") {}
};

// Check() runs before every JSON token of a line and before every pattern
// that is about to run, so it reads the clock only at its first call and
// then at every kChecksPerRead-th: a spent budget is found at most
// kChecksPerRead checks after it was spent (up to kChecksPerRead - 1 checks
// may still pass, each one a JSON token or a pattern operation that its own
// match time-out bounds). Once found, every later check throws. The countdown
// makes a budget a thing of one thread at a time, as one line's redaction
// (or one run of lines) is.
class RedactionBudget {
 public:
  static constexpr std::chrono::seconds kDefault{1};
  static constexpr int kChecksPerRead = 16;

  RedactionBudget(const Clock& clock, std::chrono::nanoseconds allowance)
      : clock_(clock), start_(clock.SteadyNow()), allowance_(allowance) {}

  // Throws RedactionBudgetExceededError once the elapsed time is found to
  // have reached the allowance.
  void Check() const {
    if (!countdown_.Due()) return;
    if (clock_.get().SteadyNow() - start_ < allowance_) return;
    countdown_.DueNext();
    throw RedactionBudgetExceededError();
  }

  // The clock that pattern operations measure their match time-outs on.
  const Clock& clock() const { return clock_; }

 private:
  std::reference_wrapper<const Clock> clock_;
  Clock::SteadyTime start_;
  std::chrono::nanoseconds allowance_;
  // Which checks read the clock; the budget itself never changes.
  mutable ClockReadCountdown countdown_{kChecksPerRead};
};

}  // namespace drav
