/*
 * Checks the version flag twice: through the function that handles it, with a string stream for
 * output, and by running the built daemon as a child process.
 */
#include "daemon/host/daemon_runner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/binary_paths.h"
#include "tests/support/child_run.h"

namespace drav {
namespace {

TEST(DaemonRunnerTest, VersionFlagOnlyWhenAlone) {
  struct Case {
    std::vector<std::string_view> args;
    bool handled;
  };
  const Case cases[] = {
      {{"--version"}, true},
      {{}, false},
      {{"--version", "--name", "x"}, false},
      {{"--name", "x", "--version"}, false},
      {{"--VERSION"}, false},
      {{"-v"}, false},
  };
  for (const auto& c : cases) {
    // A fresh stream per case, so unhandled arguments can be shown to print nothing at all.
    std::ostringstream out;
    EXPECT_EQ(TryHandleVersionFlag(c.args, out), c.handled);
    if (c.handled) {
      EXPECT_EQ(out.str(), "drav-daemon " + ResolveDaemonVersion() + "\n");
    } else {
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST(DaemonRunnerTest, BinaryPrintsOneVersionLine) {
  auto result = testing_support::RunChild({DRAV_DAEMON_BINARY, "--version"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_text, "drav-daemon " + ResolveDaemonVersion() + "\n");
  // Without this, test and child could agree on the fallback "unknown" and still pass.
  EXPECT_NE(ResolveDaemonVersion(), "unknown");
}

}  // namespace
}  // namespace drav
