#pragma once

// Tests that run once with each width of loops: the baseline ones, the wide
// ones (AVX2) and the widest (AVX-512), each where the processor has them
// and skipped where not: a test of this fixture runs under the parameter's
// loops, and the widest the processor has are put back after it.
//   class MyWidthTest : public testing_support::WideScanWidthTest {};
//   INSTANTIATE_TEST_SUITE_P(Widths, MyWidthTest, testing_support::kScanWidths, testing_support::WideScanWidthName);

#include <gtest/gtest.h>

#include <string>

#include "core/json/string_scan.h"

namespace drav::testing_support {

using json::internal::ScanWidth;

inline const auto kScanWidths = ::testing::Values(ScanWidth::kBaseline, ScanWidth::kWide, ScanWidth::kWidest);

class WideScanWidthTest : public ::testing::TestWithParam<ScanWidth> {
 protected:
  void SetUp() override {
#if defined(__x86_64__)
    if (!json::internal::HasScanWidth(GetParam())) {
      GTEST_SKIP() << (GetParam() == ScanWidth::kWide ? "no AVX2 here" : "no AVX-512 VBMI2 here");
    }
    json::internal::ScanWidthInUse() = GetParam();
#else
    if (GetParam() != ScanWidth::kBaseline) GTEST_SKIP() << "no wide loops here";
#endif
  }
  void TearDown() override {
#if defined(__x86_64__)
    json::internal::ScanWidthInUse() = json::internal::WidestScanWidth();
#endif
  }

  // What `f` answers under the baseline loops, the parameter's put back
  // after it: a test's reference reading or writing.
  template <typename F>
  auto AtBaseline(const F& f) const {
#if defined(__x86_64__)
    json::internal::ScanWidthInUse() = ScanWidth::kBaseline;
    auto answer = f();
    json::internal::ScanWidthInUse() = GetParam();
    return answer;
#else
    return f();
#endif
  }
};

inline std::string WideScanWidthName(const ::testing::TestParamInfo<ScanWidth>& info) {
  switch (info.param) {
    case ScanWidth::kBaseline:
      return "Baseline";
    case ScanWidth::kWide:
      return "Wide";
    case ScanWidth::kWidest:
      return "Widest";
  }
  return "Unknown";
}

}  // namespace drav::testing_support
