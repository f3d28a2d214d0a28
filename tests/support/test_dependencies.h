#pragma once

// What a test needs from outside the build: a program on the PATH (node,
// python3) or an npm package that scripts/install-peers puts into
// tools/conformance/node_modules. A test states its need with
// DRAV_NEEDS(reason), the reason being empty when the need is met: on a
// developer's machine a missing dependency skips the test with the reason;
// under CI=true, where every dependency is meant to be installed, it fails
// the test with what to install, so that a run in CI never passes a test
// that did not run. A test that only root can run states it with
// DRAV_NEEDS_ROOT(why) and a name ending in "AsRoot", and one that needs the
// checkout's own build with DRAV_NEEDS_CHECKOUT(why) and a name ending in
// "InCheckout" (below).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/binary_paths.h"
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

// The preset whose build holds the tests' binaries, when that build is one
// of the checkout's configured presets (build/<preset> with its
// CMakeCache.txt, which the checkout's scripts build again); empty for a copy
// of the binaries (scripts/test-unprivileged).
inline std::string CheckoutPreset() {
  const std::filesystem::path build = std::filesystem::path(DRAV_DAEMON_BINARY).parent_path();
  if (build.parent_path() != std::filesystem::path(DRAV_SOURCE_DIR) / "build" ||
      !std::filesystem::exists(build / "CMakeCache.txt")) {
    return {};
  }
  return build.filename().string();
}

// Whether the running test's name (before any "/" of a parameter) ends in
// `suffix`, as scripts/test's passes select their tests by.
inline bool TestNameEndsWith(std::string_view suffix) {
  const std::string_view name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return name.substr(0, name.find('/')).ends_with(suffix);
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
#define DRAV_NEEDS_ROOT(why)                                                                     \
  do {                                                                                           \
    if (!::drav::testing_support::TestNameEndsWith("AsRoot")) {                                  \
      GTEST_FAIL() << "a test that needs root is named ...AsRoot, for scripts/test's root pass"; \
    }                                                                                            \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: " << (why);                               \
  } while (false)

// A test that needs the checkout itself, its own configured build beside
// its scripts (it runs scripts/run-daemon, which builds build/<preset>
// again), is named "...InCheckout" and starts with DRAV_NEEDS_CHECKOUT(why):
// over a copy of the binaries it skips with `why`, in CI too. The checkout's
// owner runs it there: a person in their ctest run; as root, scripts/test
// runs exactly the tests so named in the checkout, as its owner, after the
// suite has run as nobody over a copy.
#define DRAV_NEEDS_CHECKOUT(why)                                                                   \
  do {                                                                                             \
    if (!::drav::testing_support::TestNameEndsWith("InCheckout")) {                                \
      GTEST_FAIL() << "a test that needs the checkout is named ...InCheckout, for its pass there"; \
    }                                                                                              \
    if (::drav::testing_support::CheckoutPreset().empty()) {                                       \
      GTEST_SKIP() << "needs the checkout's own build: " << (why);                                 \
    }                                                                                              \
  } while (false)
