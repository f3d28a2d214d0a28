#pragma once

// What a test needs from outside the build: a program on the PATH (node,
// python3) or an npm package that scripts/install-peers puts into
// tools/conformance/node_modules. A test states its need with
// DRAV_NEEDS(reason), the reason being empty when the need is met: on a
// developer's machine a missing dependency skips the test with the reason;
// under CI=true, where every dependency is meant to be installed, it fails
// the test with what to install, so that a run in CI never passes a test
// that did not run. A test that only root can run states it with
// DRAV_NEEDS_ROOT(why) and a name ending in "AsRoot" (below).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"

namespace drav::testing_support {

// True when the tests run in CI (CI=true, as CI services set it).
inline bool RunsInCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// What a failure in CI says about the missing dependency `missing`.
inline std::string MissingInCi(std::string_view missing) {
  return std::string(missing) +
         "; CI=true needs every test dependency: install it (bash scripts/install-deps, bash scripts/install-peers)";
}

// Why `program` cannot be started from the PATH; empty when it can.
inline std::string MissingProgram(const std::string& program) {
  if (RunChild({"/usr/bin/env", program, "--version"}).exit_code != 0) return program + " is not installed";
  return {};
}

// Why the npm `package` of tools/conformance ("@agentclientprotocol/sdk")
// cannot be used here (node missing, or not in its node_modules); empty
// when it can.
inline std::string MissingConformancePackage(std::string_view package) {
  if (std::string node = MissingProgram("node"); !node.empty()) return node;
  const std::filesystem::path installed =
      std::filesystem::path(DRAV_SOURCE_DIR) / "tools" / "conformance" / "node_modules" / package;
  if (!std::filesystem::exists(installed)) {
    return "tools/conformance/node_modules has no " + std::string(package) + " (run bash scripts/install-peers)";
  }
  return {};
}

}  // namespace drav::testing_support

// Skips the test (fails it under CI=true) when `missing`, a reason, is not
// empty. In a test body or a fixture's SetUp.
#define DRAV_NEEDS(missing)                                                    \
  do {                                                                         \
    if (const std::string drav_missing_ = (missing); !drav_missing_.empty()) { \
      if (::drav::testing_support::RunsInCi()) {                               \
        GTEST_FAIL() << ::drav::testing_support::MissingInCi(drav_missing_);   \
      }                                                                        \
      GTEST_SKIP() << drav_missing_;                                           \
    }                                                                          \
  } while (false)

// A test that only root can run (it gives a file to another user or group)
// is named "...AsRoot" and starts with DRAV_NEEDS_ROOT(why): run by anyone
// else it skips with `why`, in CI too. As root, scripts/test runs the suite
// as nobody and then, as root, exactly the tests so named, which this
// check keeps true of every test that says it needs root.
#define DRAV_NEEDS_ROOT(why)                                                                             \
  do {                                                                                                   \
    const std::string_view drav_test_ = ::testing::UnitTest::GetInstance()->current_test_info()->name(); \
    if (!drav_test_.substr(0, drav_test_.find('/')).ends_with("AsRoot")) {                               \
      GTEST_FAIL() << "a test that needs root is named ...AsRoot, for scripts/test's root pass";         \
    }                                                                                                    \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: " << (why);                                       \
  } while (false)
