// Finding local checkouts of a remote, in real repositories and worktrees
// with the real git, a counting git and a hanging one.

#include "daemon/hub/repo_matcher.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/fs/path_safety.h"
#include "core/repo/repo_keys.h"
#include "daemon/config/daemon_config.h"
#include "tests/support/captured_log.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/manual_clock.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RepoMatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = sandbox_.InitRepo("main");
    sandbox_.Git(main_, {"remote", "add", "origin", "git@github.com:Owner/Repo.git"});
    sandbox_.Git(main_, {"worktree", "add", "-q", "-b", "one", (sandbox_.root() / "wt1").string()});
    sandbox_.Git(main_, {"worktree", "add", "-q", "-b", "two", (sandbox_.root() / "wt2").string()});
    other_ = sandbox_.InitRepo("other");
    sandbox_.Git(other_, {"remote", "add", "origin", "https://user:secret@github.com/someone/else"});
    count_file_ = (sandbox_.root() / "git-runs").string();
  }

  // A git that counts its runs, then runs the real one.
  std::string CountingGit() {
    return Script("counting-git", "#!/bin/sh\necho run >> '" + count_file_ + "'\nexec git \"$@\"\n");
  }
  std::string Script(const std::string& name, const std::string& text) {
    const fs::path path = sandbox_.root() / name;
    sandbox_.WriteFile(path, text);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  size_t GitRuns() const {
    std::ifstream in(count_file_);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  Result<std::vector<std::string>> Find(std::vector<std::string> candidates, bool resolve_worktrees,
                                        std::string owner = "owner", std::string repo = "repo") {
    return loop_.Run([&]() {
      return matcher_->FindAsync(owner, repo, candidates, {}, resolve_worktrees);
    });
  }
  void MakeMatcher(std::string git_program) {
    git_ = std::make_unique<GitRunner>(runner_, clock_, std::move(git_program));
    matcher_ = std::make_unique<RepoMatcher>(config_, clock_, LoggerFactory::Instance().CreateLogger("drav.Hub.RepoMatcher"),
                                             *git_, RepoMatcher::Options{});
  }
  void TearDown() override { loop_.Do([&] { matcher_.reset(); }); }

  testing_support::CapturedLog log_;
  testing_support::GitSandbox sandbox_;
  testing_support::ManualClock clock_;
  DaemonConfig config_;
  testing_support::LoopThread loop_;
  ProcessRunner runner_;
  std::unique_ptr<GitRunner> git_;
  std::unique_ptr<RepoMatcher> matcher_;
  fs::path main_;
  fs::path other_;
  std::string count_file_;
};

TEST_F(RepoMatcherTest, WorktreesAreFoundOnTheirOwnOrAsTheirMainCheckoutOnce) {
  MakeMatcher(CountingGit());
  const std::string wt1 = (sandbox_.root() / "wt1").string();
  const std::string wt2 = (sandbox_.root() / "wt2").string();
  const Result<std::vector<std::string>> each = Find({wt1 + "/", wt2, other_.string()}, false);
  ASSERT_TRUE(each);
  EXPECT_EQ(*each, (std::vector<std::string>{wt1, wt2}));
  const Result<std::vector<std::string>> main = Find({wt1, wt2, main_.string()}, true);
  ASSERT_TRUE(main);
  EXPECT_EQ(*main, std::vector<std::string>{main_.string()});
  // Letter case of owner and name does not matter; another remote never
  // matches.
  EXPECT_EQ(*Find({main_.string()}, false, "OWNER", "REPO"), std::vector<std::string>{main_.string()});
  EXPECT_TRUE(Find({main_.string()}, false, "someone", "repo")->empty());
  EXPECT_EQ(*Find({other_.string()}, false, "someone", "else"), std::vector<std::string>{other_.string()});
  // Every root's origin was read once: four roots, four runs of git.
  EXPECT_EQ(GitRuns(), 4u);
  // The cache lasts 60 s.
  clock_.Advance(59s);
  Find({main_.string()}, false);
  EXPECT_EQ(GitRuns(), 4u);
  clock_.Advance(1s);
  Find({main_.string()}, false);
  EXPECT_EQ(GitRuns(), 5u);
}

TEST_F(RepoMatcherTest, TheWalkUpStopsAfterTenDirectories) {
  MakeMatcher("git");
  fs::path nine = main_;
  for (int i = 1; i <= 9; ++i) nine /= "d" + std::to_string(i);
  const fs::path ten = nine / "d10";
  fs::create_directories(ten);
  EXPECT_EQ(RepoMatcher::WalkUpToGitRoot(nine.string()), main_.string());
  EXPECT_EQ(RepoMatcher::WalkUpToGitRoot(ten.string()), std::nullopt);
  EXPECT_EQ(*Find({nine.string()}, false), std::vector<std::string>{main_.string()});
  EXPECT_TRUE(Find({ten.string(), "", "  ", (sandbox_.root() / "missing").string()}, false)->empty());
}

TEST_F(RepoMatcherTest, GitRunsOnlyInAllowedRepositories) {
  config_.agents.allowed_repos = {other_.string()};
  MakeMatcher(CountingGit());
  // A server-named repository outside the allowed ones is not looked into;
  // the allowed patterns are candidates themselves.
  EXPECT_TRUE(Find({main_.string()}, false)->empty());
  EXPECT_EQ(GitRuns(), 1u);
  EXPECT_EQ(*Find({main_.string()}, false, "someone", "else"), std::vector<std::string>{other_.string()});
  EXPECT_EQ(GitRuns(), 1u);
}

TEST_F(RepoMatcherTest, AnEvaluatedSessionsCheckoutIsFoundByItsRepositoryHash) {
  config_.agents.allowed_repos = {main_.string(), other_.string()};
  MakeMatcher("git");
  const auto find = [&](const std::string& hash) {
    return loop_.Run([&]() { return matcher_->FindCheckoutAsync(hash, {}); });
  };
  EXPECT_EQ(*find(RepoHashHelper::ComputeRepoHash("someone", "else")), other_.string());
  EXPECT_EQ(*find(RepoHashHelper::ComputeRepoHash("owner", "repo")), main_.string());
  EXPECT_EQ(*find(RepoHashHelper::ComputeRepoHash("owner", "other")), std::nullopt);
}

TEST_F(RepoMatcherTest, AHangingGitIsKilledWithItsChildrenAndCountsAsNoOrigin) {
  const std::string pid_file = (sandbox_.root() / "child-pid").string();
  MakeMatcher(Script("hanging-git", "#!/bin/sh\necho run >> '" + count_file_ + "'\nsleep 1000 &\necho $! > '" +
                                        pid_file + "'\nwait\n"));
  auto found = boost::asio::co_spawn(loop_.executor(), matcher_->FindAsync("owner", "repo", {main_.string()}, {}, false),
                                     boost::asio::use_future);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }));
  // The run's 5 s limit is armed once the child has started: only then
  // does moving the clock count.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return clock_.WaiterCount() == 1; }));
  clock_.Advance(4999ms);
  loop_.Do([] {});
  EXPECT_EQ(found.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1ms);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return found.wait_for(0s) == std::future_status::ready; }));
  const Result<std::vector<std::string>> result = found.get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  std::ifstream in(pid_file);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return ::kill(child, 0) != 0; }));
  // No origin is remembered too: no second run within the minute.
  EXPECT_TRUE(Find({main_.string()}, false)->empty());
  EXPECT_EQ(GitRuns(), 1u);
}

TEST_F(RepoMatcherTest, AGitThatCannotStartIsLoggedAndNotCached) {
  MakeMatcher((sandbox_.root() / "no-such-git").string());
  EXPECT_TRUE(Find({main_.string()}, false)->empty());
  EXPECT_TRUE(log_.Contains("Failed to inspect candidate path " + main_.string()));
  loop_.Do([&] { EXPECT_EQ(matcher_->CacheSize(), 0u); });
}

}  // namespace
}  // namespace drav
