#pragma once

// The deadline of one batch of start-up model catalog probes.

#include <chrono>
#include <functional>
#include <string>

#include "core/async/clock.h"

namespace drav {

struct ProbeCeiling {
  // How long one probe may take.
  std::chrono::nanoseconds limit{std::chrono::seconds(30)};
  // The clock that measures it; it must outlive every probe of the batch.
  const Clock* clock = &SystemClock();
  // Called with the catalog key of a probe that missed the limit.
  std::function<void(const std::string& key)> overran;
  // Called when such a probe later completes with a catalog.
  std::function<void(const std::string& key)> answered_late;
};

}  // namespace drav
