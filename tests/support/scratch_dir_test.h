#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace drav::testing_support {

// A fixture with a fresh, short-named temporary directory (short enough for
// Unix socket paths under a short $TMPDIR), removed after the test.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string made = MakeScratchDir("drav-scratch-");
    ASSERT_FALSE(made.empty());
    root_ = made;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

}  // namespace drav::testing_support
