/*
 * Pins two steps that come before a terminal child is started: building its environment from the
 * inherited variables, the overrides and the removals, and turning a program name into an absolute
 * path. The environment cases pass the inherited map in as an argument, so they do not depend on
 * the variables the test itself runs with. The path cases use real files with chosen modes in a
 * scratch directory, because the answer depends on the executable bit.
 */
#include "daemon/pty/pty_child_env.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

TEST(PtyChildEnvTest, ScrubsInheritedVariablesAndLetsOverridesWin) {
  const PtyEnvironment inherited = {
      {"HOME", "/home/me"},          {"TERM", "dumb"},
      {"CLAUDE_CODE_SESSION_ID", "s"}, {"DRAV_AGENT_ID", "a"},
      {"INVOCATION_ID", "i"},        {"DRAV_BOOT_ATTEMPT", "2"},
      {"CODEX_THREAD_ID", "t"},      {"EXTRA", "x"},
      {"ANTHROPIC_API_KEY", "secret"}};
  struct Case {
    std::string name;
    PtyEnvironment overrides;
    std::vector<std::string> removals;
    PtyEnvironment expected;
  };
  // HOME and EXTRA come through, TERM is replaced, and LANG is filled in although nothing was
  // inherited for it. COLUMNS and LINES are the 132 and 43 passed to the call below. The other six
  // inherited names must be gone.
  const PtyEnvironment base = {{"HOME", "/home/me"},     {"TERM", "xterm-256color"}, {"LANG", "en_US.UTF-8"},
                               {"COLUMNS", "132"},       {"LINES", "43"},            {"EXTRA", "x"}};
  auto with = [&base](PtyEnvironment changes, std::vector<std::string> without = {}) {
    PtyEnvironment env = base;
    for (const auto& name : without) env.erase(name);
    for (auto& [name, value] : changes) env[name] = value;
    return env;
  };
  const std::vector<Case> cases = {
      {"no overrides", {}, {}, base},
      {"an override brings back a scrubbed name", {{"DRAV_AGENT_ID", "mine"}}, {}, with({{"DRAV_AGENT_ID", "mine"}})},
      {"TERM override", {{"TERM", "vt100"}}, {}, with({{"TERM", "vt100"}})},
      {"extra removal", {}, {"EXTRA", "ABSENT"}, with({}, {"EXTRA"})},
      {"override beats removal", {{"EXTRA", "y"}}, {"EXTRA"}, with({{"EXTRA", "y"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildChildEnvFrom(inherited, c.overrides, c.removals, 132, 43), c.expected);
  }
  // Only the first '=' divides name from value, so a value may hold more of them.
  EXPECT_EQ(ToEnvpArray({{"A", "1"}, {"B", "x=y"}}), (std::vector<std::string>{"A=1", "B=x=y"}));
}

class ResolveExecutableTest : public testing_support::ScratchDirTest {
 protected:
  // The mode is set by chmod after the file exists, so the umask cannot take bits away from it.
  std::string MakeFile(const std::string& relative, mode_t mode) {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    chmod(path.c_str(), mode);
    return path.string();
  }
};

TEST_F(ResolveExecutableTest, LooksOnlyInAbsolutePathEntries) {
  const std::string cwd = (root_ / "checkout").string();
  const std::string planted = MakeFile("checkout/claude", 0755);
  const std::string in_bin_dir = MakeFile("bin/claude", 0755);
  MakeFile("noexec/claude", 0644);
  // The relative entry "tools" would find this one if it were resolved against the checkout, so
  // that case tells skipping apart from a plain miss.
  MakeFile("checkout/tools/claude", 0755);
  const std::string bin = (root_ / "bin").string();
  const std::string noexec = (root_ / "noexec").string();

  struct Case {
    std::string name;
    std::string file;
    std::string path_value;
    std::string expected;  // empty: not found
  };
  const std::vector<Case> cases = {
      {"absolute stays", "/opt/x/claude", "", "/opt/x/claude"},
      {"relative with a slash, even missing", "./sub/../tool", "", cwd + "/tool"},
      // Empty and relative entries would pick the checkout's own program.
      {"empty entries are skipped", "claude", "::" + bin, in_bin_dir},
      {"relative entries are skipped", "claude", ".:tools:" + bin, in_bin_dir},
      {"only relative entries", "claude", "::.", ""},
      {"a non-executable file is skipped", "claude", noexec + ":" + bin, in_bin_dir},
      {"first match wins", "claude", bin + ":" + cwd, in_bin_dir},
      {"an absolute entry that is the checkout still counts", "claude", cwd, planted},
      {"nothing", "drav-missing", bin, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> resolved = ResolveExecutableAbsolutePath(c.file, cwd, {{"PATH", c.path_value}});
    if (c.expected.empty()) {
      // An ASSERT, because reading the error of a successful result makes no sense.
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message, "'" + c.file + "' not found on PATH");
    } else {
      ASSERT_TRUE(resolved) << resolved.error().message;
      EXPECT_EQ(*resolved, c.expected);
    }
  }
}

}  // namespace
}  // namespace drav
