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
    fs::create_directory_symlink(dir_ / "repo/src", dir_ / "link-to-src");
    testing_support::WriteText(dir_ / "repo/README", "text");
  }

  BorrowAuthResult Authorize(std::vector<std::string> allowed, const std::string& cwd) {
    DaemonConfig config;
    config.agents.allowed_repos = std::move(allowed);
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
      {"empty path", {}, "", {false, std::nullopt, std::nullopt, "path_absent"}},
      {"missing directory", {}, dir_ / "nowhere", {false, std::nullopt, std::nullopt, "path_absent"}},
      {"a file", {}, dir_ / "repo/README", {false, std::nullopt, std::nullopt, "path_absent"}},
      {"repository, empty list", {}, app, {true, app, repo, std::nullopt}},
      {"outside any repository, empty list", {}, loose, {false, loose, std::nullopt, "not_allowed"}},
      {"outside any repository, listed", {dir_ / "loose/*"}, loose, {true, loose, std::nullopt, std::nullopt}},
      {"repository root listed", {repo}, app, {true, app, repo, std::nullopt}},
      {"directory listed, root not", {dir_ / "repo/src/*"}, app, {true, app, repo, std::nullopt}},
      {"neither listed", {dir_ / "loose"}, app, {false, app, repo, "not_allowed"}},
      {"through a link, canonical answer", {}, dir_ / "link-to-src/app", {true, app, repo, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Authorize(c.allowed, c.cwd), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace drav
