#pragma once

// The deadline of one batch of start-up model catalog probes.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/async/clock.h"
#include "core/base/shared.h"

namespace drav {

// Told what became of a probe that missed the limit. It may be told after
// its batch ended, from a probe that ran on.
class IProbeOverrunListener {
 public:
  virtual ~IProbeOverrunListener() = default;
  // The probe of this catalog key missed the limit.
  virtual void Overran(const std::string& key) = 0;
  // Such a probe later completed with a catalog.
  virtual void AnsweredLate(const std::string& key) = 0;
};

struct ProbeCeiling {
  // How long one probe may take.
  std::chrono::nanoseconds limit{std::chrono::seconds(30)};
  // The clock that measures it; it must outlive every probe of the batch.
  std::reference_wrapper<const Clock> clock;
  Shared<IProbeOverrunListener> listener;
};

}  // namespace drav
