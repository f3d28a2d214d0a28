#pragma once

#include <chrono>

#include "core/runtime/clock.h"

namespace drav::testing_support {

// A clock that stands still until the test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point utc_now = {}) : utc_now_(utc_now) {}

  std::chrono::system_clock::time_point UtcNow() const override { return utc_now_; }
  std::chrono::steady_clock::time_point SteadyNow() const override { return steady_now_; }

  void Advance(std::chrono::nanoseconds by) {
    utc_now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    steady_now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
  }
  void SetUtcNow(std::chrono::system_clock::time_point now) { utc_now_ = now; }

 private:
  std::chrono::system_clock::time_point utc_now_;
  std::chrono::steady_clock::time_point steady_now_;
};

}  // namespace drav::testing_support
