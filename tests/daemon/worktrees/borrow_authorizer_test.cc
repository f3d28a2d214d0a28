/*
 * Checks the answer to a request to borrow a directory, over real directories and with a fresh
 * configuration per case. The answer depends on whether the path is an existing directory, whether
 * its location is ruled out, and whether the allow-list or, with an empty list, a surrounding
 * repository admits it. Results are compared whole, so a refusal must also report the right path,
 * repository and reason.
 */
#include "daemon/worktrees/borrow_authorizer.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "daemon/config/daemon_config.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

class BorrowAuthorizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "repo/.git");
    fs::create_directories(dir_ / "repo/src/app");
    fs::create_directories(dir_ / "loose/inner");
    fs::create_directories(dir_ / "dotfiles/.git");
    fs::create_directories(dir_ / "dotfiles/notes");
    // Lets one case reach src/app by another spelling; the answer must give the resolved path.
    fs::create_directory_symlink(dir_ / "repo/src", dir_ / "link-to-src");
    testing_support::WriteText(dir_ / "repo/README", "text");
  }

  BorrowAuthResult Authorize(std::vector<std::string> allowed, const std::string& cwd) {
    DaemonConfig config;
    config.agents.allowed_repos = std::move(allowed);
    // The home is a repository too, because SetUp puts a .git directory in it, so its notes
    // directory has the home as repository root.
    config.paths.home = UserHome{dir_ / "dotfiles"};
    return BorrowAuthorizer(config).AuthorizeBorrow(cwd);
  }

  TempDir dir_;
};

TEST_F(BorrowAuthorizerTest, AnswersByTheAllowListAndTheRepository) {
  const std::string repo = dir_ / "repo";
  const std::string app = dir_ / "repo/src/app";
  const std::string loose = dir_ / "loose/inner";
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    std::string cwd;
    BorrowAuthResult expected;
  };
  const Case cases[] = {
      {"empty path", {}, "", {false, std::nullopt, std::nullopt, "path_absent", std::nullopt}},
      {"missing directory", {}, dir_ / "nowhere", {false, std::nullopt, std::nullopt, "path_absent", std::nullopt}},
      {"a file", {}, dir_ / "repo/README", {false, std::nullopt, std::nullopt, "path_absent", std::nullopt}},
      {"repository, empty list", {}, app, {true, app, repo, std::nullopt, std::nullopt}},
      {"outside any repository, empty list", {}, loose, {false, loose, std::nullopt, "not_allowed", std::nullopt}},
      {"outside any repository, listed", {dir_ / "loose/*"}, loose, {true, loose, std::nullopt, std::nullopt, std::nullopt}},
      {"repository root listed", {repo}, app, {true, app, repo, std::nullopt, std::nullopt}},
      {"directory listed, root not", {dir_ / "repo/src/*"}, app, {true, app, repo, std::nullopt, std::nullopt}},
      {"neither listed", {dir_ / "loose"}, app, {false, app, repo, "not_allowed", std::nullopt}},
      {"through a link, canonical answer", {}, dir_ / "link-to-src/app", {true, app, repo, std::nullopt, std::nullopt}},
      {"the home, listed",
       {dir_ / "dotfiles"},
       dir_ / "dotfiles",
       {false, dir_ / "dotfiles", dir_ / "dotfiles", "not_allowed", LaunchLocationRefusal::kHome}},
      {"in a repository that is the home",
       {},
       dir_ / "dotfiles/notes",
       {false, dir_ / "dotfiles/notes", dir_ / "dotfiles", "not_allowed", LaunchLocationRefusal::kHome}},
      {"inside .git", {}, dir_ / "repo/.git", {false, dir_ / "repo/.git", repo, "not_allowed",
                                               LaunchLocationRefusal::kInsideGitDirectory}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Authorize(c.allowed, c.cwd), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace drav
