#include "core/git/git_repository.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/support/git_sandbox.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::GitSandbox;

class GitRepositoryTest : public ::testing::Test {
 protected:
  GitSandbox sandbox_;
};

TEST_F(GitRepositoryTest, ReadsMainCheckout) {
  fs::path repo = sandbox_.InitRepo("main");
  sandbox_.Git(repo, {"remote", "add", "origin", "git@github.com:acme/widgets.git"});
  fs::create_directories(repo / "src" / "deep");
  std::string inner = (repo / "src" / "deep").string();

  EXPECT_EQ(GitRepository::FindRoot(inner), repo.string());
  EXPECT_EQ(GitRepository::ResolveGitDir(inner), (repo / ".git").string());
  EXPECT_EQ(GitRepository::ResolveCommonDir(inner), (repo / ".git").string());
  EXPECT_EQ(GitRepository::CurrentBranch(inner), "main");
  EXPECT_EQ(GitRepository::ShowCurrentBranch(inner), "main");
  EXPECT_EQ(GitRepository::OriginUrl(inner), "git@github.com:acme/widgets.git");
  EXPECT_EQ(GitRemoteReader::ReadOriginUrl(repo.string()), "git@github.com:acme/widgets.git");
  EXPECT_EQ(GitRepository::ResolveMainRepoRoot(repo.string()), repo.string());
}

TEST_F(GitRepositoryTest, OutsideAnyCheckoutGivesNone) {
  fs::path plain = sandbox_.root() / "plain";
  fs::create_directories(plain);
  // The sandbox lives under the temporary directory, which is not a checkout.
  EXPECT_EQ(GitRepository::FindRoot(""), std::nullopt);
  EXPECT_EQ(GitRepository::CurrentBranch(""), std::nullopt);
  EXPECT_EQ(GitRepository::OriginUrl(""), std::nullopt);
  EXPECT_EQ(GitRepository::ResolveGitDir(plain.string()), std::nullopt);
  EXPECT_EQ(GitRepository::ShowCurrentBranch((plain / "missing").string()), std::nullopt);
}

TEST_F(GitRepositoryTest, LinkedWorktreeBelongsToMainRepository) {
  fs::path repo = sandbox_.InitRepo("main");
  sandbox_.Git(repo, {"remote", "add", "origin", "https://example.com/acme/tool.git"});
  fs::path worktree = sandbox_.root() / "wt1";
  sandbox_.Git(repo, {"worktree", "add", "-q", "-b", "feature/x", worktree.string()});

  EXPECT_EQ(GitRepository::FindRoot(worktree.string()), worktree.string());
  EXPECT_EQ(GitRepository::ResolveGitDir(worktree.string()), (repo / ".git" / "worktrees" / "wt1").string());
  EXPECT_EQ(GitRepository::ResolveCommonDir(worktree.string()), (repo / ".git").string());
  EXPECT_EQ(GitRepository::ResolveMainRepoRoot(worktree.string()), repo.string());
  EXPECT_EQ(GitRepository::CurrentBranch(worktree.string()), "feature/x");
  EXPECT_EQ(GitRepository::ShowCurrentBranch(worktree.string()), "feature/x");
  EXPECT_EQ(GitRepository::OriginUrl(worktree.string()), "https://example.com/acme/tool.git");
  // The plain reader looks only at the checkout's own .git/config.
  EXPECT_EQ(GitRemoteReader::ReadOriginUrl(worktree.string()), std::nullopt);
}

TEST_F(GitRepositoryTest, RemovedAgentWorktreeStillMapsToItsRepository) {
  fs::path repo = sandbox_.InitRepo("proj");
  fs::path worktree = repo / ".claude" / "worktrees" / "agent-7";
  sandbox_.Git(repo, {"worktree", "add", "-q", "--detach", worktree.string()});
  std::string inside = (worktree / "src").string();
  EXPECT_EQ(GitRepository::ResolveMainRepoRoot(worktree.string()), repo.string());

  sandbox_.Git(repo, {"worktree", "remove", "--force", worktree.string()});
  ASSERT_FALSE(fs::exists(worktree));
  EXPECT_EQ(GitRepository::ResolveMainRepoRoot(inside), repo.string());
  EXPECT_EQ(GitRepository::ResolveMainRepoRoot((sandbox_.root() / "gone").string()),
            (sandbox_.root() / "gone").string());
}

TEST_F(GitRepositoryTest, DetachedHeadHasNoBranch) {
  fs::path repo = sandbox_.InitRepo("main");
  sandbox_.Git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(GitRepository::CurrentBranch(repo.string()), std::nullopt);
  EXPECT_EQ(GitRepository::ShowCurrentBranch(repo.string()), "");
}

TEST_F(GitRepositoryTest, UnbornAndSymbolicBranches) {
  fs::path repo = sandbox_.root() / "empty";
  fs::create_directories(repo);
  sandbox_.Git(repo, {"init", "-q"});
  EXPECT_EQ(GitRepository::ShowCurrentBranch(repo.string()), "main");

  fs::path full = sandbox_.InitRepo("full");
  sandbox_.Git(full, {"symbolic-ref", "refs/heads/alias", "refs/heads/main"});
  sandbox_.Git(full, {"symbolic-ref", "HEAD", "refs/heads/alias"});
  EXPECT_EQ(GitRepository::CurrentBranch(full.string()), "alias");
  EXPECT_EQ(GitRepository::ShowCurrentBranch(full.string()), std::nullopt);
}

TEST_F(GitRepositoryTest, GitEnvironmentMakesShowCurrentBranchUnknown) {
  fs::path repo = sandbox_.InitRepo("main");
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE"}) {
    SCOPED_TRACE(name);
    setenv(name, "/somewhere", 1);
    EXPECT_EQ(GitRepository::ShowCurrentBranch(repo.string()), std::nullopt);
    setenv(name, "", 1);
    EXPECT_EQ(GitRepository::ShowCurrentBranch(repo.string()), "main");
    unsetenv(name);
  }
}

TEST_F(GitRepositoryTest, TwoOriginReadersDifferOnQuotesCommentsAndCase) {
  struct Case {
    const char* config;
    std::optional<std::string> origin_url;
    std::optional<std::string> remote_reader;
  };
  const Case cases[] = {
      {"[remote \"origin\"]\n\turl = \"git@h:o/r.git\" ; old\n", "git@h:o/r.git", "\"git@h:o/r.git\" ; old"},
      {"[remote \"origin\"]\n  url = https://h/o/r # note\n", "https://h/o/r", "https://h/o/r # note"},
      {"[Remote \"Origin\"]\n\turl = https://h/o/r\n", std::nullopt, "https://h/o/r"},
      {"[remote \"upstream\"]\n\turl = https://h/u/r\n[remote \"origin\"]\n\tfetch = x\n\tURL=https://h/o/r\n",
       "https://h/o/r", "https://h/o/r"},
      {"[remote \"origin\"]\n\turl =\n", std::nullopt, std::nullopt},
      {"url = https://h/o/r\n", std::nullopt, std::nullopt},
  };
  fs::path repo = sandbox_.InitRepo("main");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    sandbox_.WriteFile(repo / ".git" / "config", c.config);
    EXPECT_EQ(GitRepository::OriginUrl(repo.string()), c.origin_url);
    EXPECT_EQ(GitRemoteReader::ReadOriginUrl(repo.string()), c.remote_reader);
  }
}

TEST(AgentWorktreeTest, RecognisesMarkers) {
  struct Case {
    const char* path;
    std::optional<AgentWorktree> expected;
  };
  const Case cases[] = {
      {"/r/.claude/worktrees/a1/src/x.cc", AgentWorktree{"/r", "/r/.claude/worktrees/a1"}},
      {"/r/.brindaval/worktrees/b2", AgentWorktree{"/r", "/r/.brindaval/worktrees/b2"}},
      {"C:\\r\\.claude\\worktrees\\a1\\f", AgentWorktree{"C:/r", "C:/r/.claude/worktrees/a1"}},
      {"/r/.claude/worktrees/a/.brindaval/worktrees/b/f",
       AgentWorktree{"/r/.claude/worktrees/a", "/r/.claude/worktrees/a/.brindaval/worktrees/b"}},
      {"/r/.claude/worktrees/", std::nullopt},
      {"/.claude/worktrees/a", std::nullopt},
      {"/r/src", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(GitRepository::AgentWorktreeOf(c.path), c.expected);
  }
}

TEST(GitObjectIdTest, AcceptsFortyAndSixtyFourHexDigits) {
  EXPECT_TRUE(GitRepository::IsObjectId(std::string(40, 'a')));
  EXPECT_TRUE(GitRepository::IsObjectId(std::string(64, 'F')));
  EXPECT_FALSE(GitRepository::IsObjectId(std::string(39, 'a')));
  EXPECT_FALSE(GitRepository::IsObjectId(std::string(39, 'a') + "g"));
  EXPECT_FALSE(GitRepository::IsObjectId(""));
}

}  // namespace
}  // namespace drav
