#pragma once

// Bearer-refusal sinks for tests and benchmarks of the hub link.

#include <string>

#include "core/http/bearer_rejection_report.h"

namespace drav::testing_support {

// A hub link whose refused bearers nobody reads.
class IgnoredBearerReports final : public IBearerRejectionSink {
 public:
  void BearerRejected(const std::string&) override {}
};

}  // namespace drav::testing_support
