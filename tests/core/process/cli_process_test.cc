/*
 * Checks that a failed start gives no child and one log line, and a good start gives a child and
 * no line.
 */
#include "core/process/cli_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

TEST(CliProcessTest, LogsOneLineWhenTheProgramCannotStart) {
  std::vector<std::string> lines;
  const auto log = [&](std::string_view line) { lines.emplace_back(line); };
  const testing_support::TempDir dir;
  // The directory is new and empty, so this path surely names nothing.
  const std::string missing = dir / "drav-vendor-cli";
  EXPECT_FALSE(CliProcess::TryStart({missing, {}, {}, ""}, log).has_value());
  EXPECT_EQ(lines,
            std::vector<std::string>{"Failed to start " + missing + ": std::system_error: No such file or directory"});

  lines.clear();
  auto child = CliProcess::TryStart({"/bin/sh", {"-c", "exit 7"}, ChildEnvironment({}), ""}, log);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(lines.empty());
  int status = 0;
  // The started child is the caller's to reap, and its status can be read only once.
  ASSERT_EQ(waitpid(child->pid, &status, 0), child->pid);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace drav
