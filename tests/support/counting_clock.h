#pragma once

#include <atomic>

#include "tests/support/manual_clock.h"

namespace drav::testing_support {

// A ManualClock that counts its monotonic reads: a test sees how often the
// code under test reads the clock, not only what time it saw.
class CountingClock final : public ManualClock {
 public:
  SteadyTime SteadyNow() const override {
    ++steady_reads_;
    return ManualClock::SteadyNow();
  }

  int steady_reads() const { return steady_reads_.load(); }

 private:
  mutable std::atomic<int> steady_reads_ = 0;
};

}  // namespace drav::testing_support
