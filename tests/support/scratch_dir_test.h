#pragma once

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace drav::testing_support {

// A fixture with a fresh, short-named temporary directory (short enough for
// Unix socket paths), removed after the test.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/drav-scratch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

}  // namespace drav::testing_support
