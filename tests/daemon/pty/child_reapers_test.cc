#include "daemon/pty/child_reapers.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_run.h"

namespace drav {
namespace {

std::string SelfExecutable() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Runs in a child started by the test below: prints what Capture decided.
TEST(ChildReapersTest, Helper) {
  if (std::getenv("DRAV_TEST_CHILD_REAPERS_HELPER") == nullptr) GTEST_SKIP() << "run by the test below";
  ChildReapers::Capture();
  std::cout << "reaped-elsewhere=" << (ChildReapers::ReapedElsewhere() ? "yes" : "no") << std::endl;
}

// The disposition survives exec (bash passes an ignored SIGCHLD on; dash
// does not): a parent that ignores SIGCHLD hands us a
// kernel that reaps our children itself.
TEST(ChildReapersTest, IgnoredOrHandledSigchldMeansSomeoneElseReaps) {
  struct Case {
    std::string setup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"trap - CHLD", "reaped-elsewhere=no"},
      {"trap '' CHLD", "reaped-elsewhere=yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    testing_support::ChildOptions options;
    auto env = testing_support::CurrentEnvironment();
    env["DRAV_TEST_CHILD_REAPERS_HELPER"] = "1";
    options.env = env;
    const auto result = testing_support::RunChild(
        {"/bin/bash", "-c", c.setup + "; exec \"$0\" --gtest_filter=ChildReapersTest.Helper", SelfExecutable()},
        options);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_NE(result.stdout_text.find(c.expected), std::string::npos) << result.stdout_text;
  }
}

}  // namespace
}  // namespace drav
