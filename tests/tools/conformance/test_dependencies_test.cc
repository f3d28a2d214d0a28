#include "tests/support/test_dependencies.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/scoped_environment_variable.h"

namespace drav {
namespace {

bool reached_after_need = false;

void NeedsAMissingPackage() {
  reached_after_need = false;
  DRAV_NEEDS(testing_support::MissingConformancePackage("no-such-package-of-the-tests"));
  reached_after_need = true;
}

// Under CI=true a missing dependency fails the test, saying what to
// install, and the test goes no further; a met need lets it go on.
TEST(TestDependenciesTest, AMissingDependencyFailsUnderCiWithWhatToInstall) {
  {
    const testing_support::ScopedEnvironmentVariable ci("CI", "true");
    EXPECT_FATAL_FAILURE(NeedsAMissingPackage(), "no-such-package-of-the-tests (run bash scripts/install-peers)");
    EXPECT_FALSE(reached_after_need);
  }
  {
    const testing_support::ScopedEnvironmentVariable ci("CI", "false");
    EXPECT_FALSE(testing_support::RunsInCi());
  }
  const testing_support::ScopedEnvironmentVariable ci("CI", "true");
  DRAV_NEEDS(std::string());
  SUCCEED();
}

}  // namespace
}  // namespace drav
