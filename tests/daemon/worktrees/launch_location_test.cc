/*
 * Checks which directories a launch may use by passing a table of paths to LaunchLocation::Refusal
 * and comparing each answer with the refusal expected, or none. The system paths are literal,
 * while the home, repository and plain directory are built in a temporary directory, so the test
 * can name its own home.
 */
#include "daemon/worktrees/launch_location.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(LaunchLocationTest, RefusesPlacesNoLaunchWorksInAndAllowsProjects) {
  TempDir dir;
  fs::create_directories(dir / "home/me");
  fs::create_directories(dir / "repo/.git");
  fs::create_directories(dir / "repo/src");
  fs::create_directories(dir / "plain/inner");
  const std::string home = dir / "home/me";
  using R = LaunchLocationRefusal;
  struct Case {
    std::string path;
    bool own_worktree;
    std::optional<R> expected;
  };
  // The flag alone decides repo/src: refused when true, allowed when false. /etcetera/project
  // shows that system directories match by whole components, and repo.git that a name merely
  // ending in .git is no git directory.
  const Case cases[] = {
      {"/", true, R::kFileSystemRoot},
      {"", true, R::kFileSystemRoot},
      {"/etc", false, R::kSystemDirectory},
      {"/etc/ssh", false, R::kSystemDirectory},
      {"/usr/lib/x", false, R::kSystemDirectory},
      {"/var/lib/thing", false, R::kSystemDirectory},
      {"/tmp", false, R::kSystemDirectory},
      {"/home", false, R::kSystemDirectory},
      {"/etcetera/project", false, std::nullopt},
      {home, false, R::kHome},
      {home + "/", false, R::kHome},
      {dir / "home", false, R::kHoldsHome},
      {home + "/project", false, std::nullopt},
      {dir / "repo/.git", false, R::kInsideGitDirectory},
      {dir / "repo/.GIT/modules/x", false, R::kInsideGitDirectory},
      {dir / "repo/.brindaval/worktrees/w", false, R::kInsideDaemonDirectory},
      {dir / "repo", true, std::nullopt},
      {dir / "repo/src", true, R::kInsideRepository},
      {dir / "repo/src", false, std::nullopt},
      {dir / "plain/inner", true, std::nullopt},
      {dir / "repo.git", true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LaunchLocation::Refusal(c.path, home, c.own_worktree), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace drav
