#pragma once

// Tests that run once with the baseline loops and once with the wide ones
// (AVX2), where the processor has them: a test of this fixture runs under
// the parameter's loops, and the choice is put back after it.
//   class MyWidthTest : public testing_support::WideScanWidthTest {};
//   INSTANTIATE_TEST_SUITE_P(Widths, MyWidthTest, ::testing::Bool(), testing_support::WideScanWidthName);

#include <gtest/gtest.h>

#include <string>

#include "core/json/string_scan.h"

namespace drav::testing_support {

class WideScanWidthTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
#if defined(__x86_64__)
    if (GetParam() && !json::internal::HasWideScan()) GTEST_SKIP() << "no AVX2 here";
    json::internal::UseWideScan() = GetParam();
#else
    if (GetParam()) GTEST_SKIP() << "no wide loops here";
#endif
  }
  void TearDown() override {
#if defined(__x86_64__)
    json::internal::UseWideScan() = json::internal::HasWideScan();
#endif
  }
};

inline std::string WideScanWidthName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Wide" : "Baseline";
}

}  // namespace drav::testing_support
