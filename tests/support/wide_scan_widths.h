#pragma once

// Tests that run once with the baseline loops, once with the wide ones
// (AVX2) and once with the wide ones and the AVX-512 ones, each where the
// processor has them: a test of this fixture runs under the parameter's
// loops, and the choice is put back after it.
//   class MyWidthTest : public testing_support::WideScanWidthTest {};
//   INSTANTIATE_TEST_SUITE_P(Widths, MyWidthTest, testing_support::kScanWidths, testing_support::WideScanWidthName);

#include <gtest/gtest.h>

#include <string>

#include "core/json/string_scan.h"

namespace drav::testing_support {

enum class ScanWidth { kBaseline, kWide, kWide512 };

inline const auto kScanWidths = ::testing::Values(ScanWidth::kBaseline, ScanWidth::kWide, ScanWidth::kWide512);

class WideScanWidthTest : public ::testing::TestWithParam<ScanWidth> {
 protected:
  void SetUp() override {
#if defined(__x86_64__)
    if (GetParam() == ScanWidth::kWide && !json::internal::HasWideScan()) GTEST_SKIP() << "no AVX2 here";
    if (GetParam() == ScanWidth::kWide512 && !json::internal::HasWideScan512()) GTEST_SKIP() << "no AVX-512 here";
    json::internal::UseWideScan() = GetParam() != ScanWidth::kBaseline;
    json::internal::UseWideScan512() = GetParam() == ScanWidth::kWide512;
#else
    if (GetParam() != ScanWidth::kBaseline) GTEST_SKIP() << "no wide loops here";
#endif
  }
  void TearDown() override {
#if defined(__x86_64__)
    json::internal::UseWideScan() = json::internal::HasWideScan();
    json::internal::UseWideScan512() = json::internal::HasWideScan512();
#endif
  }
};

inline std::string WideScanWidthName(const ::testing::TestParamInfo<ScanWidth>& info) {
  switch (info.param) {
    case ScanWidth::kBaseline:
      return "Baseline";
    case ScanWidth::kWide:
      return "Wide";
    case ScanWidth::kWide512:
      return "Wide512";
  }
  return "Unknown";
}

}  // namespace drav::testing_support
