// Repository identity, the git queries worktree creation decides on and the
// info/exclude line, with the real git in temporary repositories.

#include "core/git/repository_identity.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

using testing_support::AwaitInTest;
namespace fs = std::filesystem;

// Every test starts from a repository with a single commit on its branch. identity_ is declared
// last because it is built from git_, which is built from the runner and the clock.
class RepositoryIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = sandbox_.InitRepo("repo");
    sandbox_.WriteFile(repo_ / "a.txt", "a\n");
    sandbox_.Git(repo_, {"add", "a.txt"});
    sandbox_.Git(repo_, {"commit", "-q", "-m", "one"});
    // git ends its answer with a newline, which is stripped so that head_ can be compared with
    // resolved hashes and cut into abbreviations.
    head_ = sandbox_.Git(repo_, {"rev-parse", "HEAD"});
    while (!head_.empty() && head_.back() == '\n') head_.pop_back();
  }

  template <class T>
  T Await(boost::asio::awaitable<T> task) {
    auto result = AwaitInTest(io_, std::move(task));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

  // Await hands back a value, which a void task does not have, so the task is wrapped in one that
  // returns true. It is passed as a parameter and not captured, so it lives in the wrapper's own
  // coroutine frame.
  void AwaitVoid(boost::asio::awaitable<void> task) {
    auto done = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    EXPECT_TRUE(Await(done(std::move(task))));
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  std::string head_;
  testing_support::ManualClock clock_;
  boost::asio::io_context io_;
  ProcessRunner process_runner_;
  GitRunner git_{process_runner_, clock_};
  testing_support::CapturedLog log_;
  RepositoryIdentity identity_{git_, Logger("drav.Worktrees")};
};

TEST_F(RepositoryIdentityTest, ARepointedLinkIsAMovedRepositoryAndItsRollbackIsSkipped) {
  const fs::path link = sandbox_.root() / "link";
  fs::create_directory_symlink(repo_, link);
  // Pinning follows the link, so the pinned value names the real directory and still does after
  // the link is changed.
  Result<std::string> pinned = RepositoryIdentity::PinSource(link.string());
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, repo_.string());
  Result<std::optional<std::string>> common = Await(identity_.ResolvedCommonDirAsync(link.string()));
  ASSERT_TRUE(common && *common);
  EXPECT_EQ(**common, (repo_ / ".git").string());
  EXPECT_TRUE(Await(identity_.RefuseIfRepositoryMovedAsync(link.string(), *pinned, *common)));

  const fs::path other = sandbox_.InitRepo("other");
  // The path the caller uses stays the same while the repository behind it changes. Both the check
  // on the source alone and the one that also takes the common directory must notice.
  fs::remove(link);
  fs::create_directory_symlink(other, link);
  EXPECT_EQ(RepositoryIdentity::RefuseIfSourceMoved(link.string(), *pinned).error().message,
            "source_repo_moved: " + link.string());
  Result<void> moved = Await(identity_.RefuseIfRepositoryMovedAsync(link.string(), *pinned, *common));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "source_repo_moved: " + link.string());
  bool rolled_back = false;
  // The skipped rollback counts as success, so the flag and the log line are what show that the
  // callback did not run. Capturing by reference is sound because Await completes the task before
  // this statement ends.
  ASSERT_TRUE(Await(identity_.RollBackUnlessMovedAsync(link.string(), *pinned, *common,
                                                       [&]() -> boost::asio::awaitable<Result<void>> {
                                                         rolled_back = true;
                                                         co_return Result<void>();
                                                       })));
  EXPECT_FALSE(rolled_back);
  EXPECT_TRUE(log_.Contains(link.string() + " no longer resolves to the repository the worktree was cut from; its "
                                            "rollback was skipped"));
}

TEST_F(RepositoryIdentityTest, CommitNamesRefNamesAndBranches) {
  EXPECT_TRUE(Await(identity_.IsGitRepoWithCommits(repo_.string())));
  const fs::path empty = sandbox_.root() / "empty";
  fs::create_directory(empty);
  sandbox_.Git(empty, {"init", "-q"});
  // A repository without commits and a directory that is no repository both read as false.
  EXPECT_FALSE(Await(identity_.IsGitRepoWithCommits(empty.string())));
  EXPECT_FALSE(Await(identity_.IsGitRepoWithCommits(sandbox_.root().string())));

  struct Case {
    std::string name;
    bool resolves;
  };
  std::string upper = head_;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // Seven lowercase hex digits are the shortest name accepted; six are refused although they begin
  // a real hash. Forty times "a" is well formed but names no commit, and "main" is a branch, not a
  // hash. All of these give an empty answer, not an error.
  const Case cases[] = {{head_, true}, {head_.substr(0, 7), true}, {head_.substr(0, 6), false},
                        {upper, false}, {std::string(40, 'a'), false}, {"main", false}};
  for (const Case& c : cases) {
    Result<std::optional<std::string>> resolved = Await(identity_.ResolveLocalCommitAsync(repo_.string(), c.name));
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->has_value(), c.resolves) << c.name;
    // An abbreviation resolves to the full hash, not to the text that was passed in.
    if (c.resolves) EXPECT_EQ(**resolved, head_);
  }
  EXPECT_EQ(Await(identity_.ResolveLocalBranchAsync(repo_.string(), "main")).value(), head_);
  EXPECT_EQ(Await(identity_.ResolveLocalBranchAsync(repo_.string(), "nope")).value(), std::nullopt);
  EXPECT_TRUE(Await(identity_.IsValidRefNameAsync(repo_.string(), "feature/x")).value());
  EXPECT_FALSE(Await(identity_.IsValidRefNameAsync(repo_.string(), "bad..name")).value());
  // git reads "@{-1}" as the previously checked-out branch, so it must not pass as the name of a
  // new one.
  EXPECT_FALSE(Await(identity_.IsValidRefNameAsync(repo_.string(), "@{-1}")).value());

  // A leading "-" is refused without running git: a git that cannot start
  // would otherwise fail the query.
  GitRunner missing(process_runner_, clock_, (sandbox_.root() / "no-such-git").string());
  RepositoryIdentity without_git(missing, Logger("drav.Worktrees"));
  EXPECT_FALSE(Await(without_git.IsValidRefNameAsync(repo_.string(), "-main")).value());
  // Here the Result itself is false: the query failed because git could not start. The line above
  // has a successful Result holding false.
  EXPECT_FALSE(Await(without_git.IsValidRefNameAsync(repo_.string(), "main")));

  // An empty string has no digit that could fail, so it counts as hex, and a caller that needs
  // digits must check the length too. A full 40-digit hash is not an abbreviation.
  EXPECT_TRUE(RepositoryIdentity::IsHex(""));
  EXPECT_FALSE(RepositoryIdentity::IsHex("ABC"));
  EXPECT_TRUE(RepositoryIdentity::IsAbbreviatedSha("abcdef0"));
  EXPECT_FALSE(RepositoryIdentity::IsAbbreviatedSha(std::string(40, 'a')));
}

TEST(RepositoryIdentityParseTest, SingleLinesAndRelativeDirectories) {
  struct Case {
    std::string bytes;
    std::optional<std::string> line;
    std::optional<std::string> relative;
  };
  // A line must end in its only newline, be valid UTF-8 and hold no carriage return. The relative
  // form asks for more: a final slash, which is removed, so "sub/dir/" becomes "sub/dir". An empty
  // line stands for the top of the repository. Absolute paths and ".." or ".git" segments are
  // refused.
  const Case cases[] = {
      {"/r\n", "/r", std::nullopt},
      {"\n", "", ""},
      {"sub/dir/\n", "sub/dir/", "sub/dir"},
      {"/r", std::nullopt, std::nullopt},
      {"/r\r\n", std::nullopt, std::nullopt},
      {"a\nb\n", std::nullopt, std::nullopt},
      {"\xC3\xA9/\n", "\xC3\xA9/", "\xC3\xA9"},
      {"\xFF/\n", std::nullopt, std::nullopt},
      {"/\n", "/", std::nullopt},
      {"a/../\n", "a/../", std::nullopt},
      {".git/\n", ".git/", std::nullopt},
      {"sub\n", "sub", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string> line = RepositoryIdentity::ParseSingleLine(c.bytes);
    EXPECT_EQ(line ? std::optional<std::string>(*line) : std::nullopt, c.line) << c.bytes;
    if (!line) EXPECT_EQ(line.error().message, "borrowed_snapshot_cwd_prefix_malformed");
    Result<std::string> relative = RepositoryIdentity::ParseGitRelativeCwd(c.bytes);
    EXPECT_EQ(relative ? std::optional<std::string>(*relative) : std::nullopt, c.relative) << c.bytes;
    if (!relative) EXPECT_EQ(relative.error().message, "borrowed_snapshot_cwd_prefix_malformed");
  }
}

// Every prefix of a valid answer parses or is refused cleanly; only the
// whole answer yields the line.
TEST(RepositoryIdentityParseTest, EveryTruncationIsACleanRefusal) {
  // The accented letter takes two bytes, so one of the cuts falls in the middle of a character.
  // The loop stops one byte short of the whole, so the final newline is missing from each prefix.
  const std::string whole = "/home/someone/r\xC3\xA9po/sub dir\n";
  for (size_t length = 0; length < whole.size(); ++length) {
    Result<std::string> line = RepositoryIdentity::ParseSingleLine(std::string_view(whole).substr(0, length));
    ASSERT_FALSE(line) << length;
    EXPECT_EQ(line.error().code, "borrowed_snapshot_cwd_prefix_malformed");
    EXPECT_FALSE(RepositoryIdentity::ParseGitRelativeCwd(std::string_view(whole).substr(0, length))) << length;
  }
  EXPECT_EQ(RepositoryIdentity::ParseSingleLine(whole).value(), "/home/someone/r\xC3\xA9po/sub dir");
}

TEST_F(RepositoryIdentityTest, TheRelativeDirectoryComesFromTheExpectedRepositoryOnly) {
  fs::create_directories(repo_ / "sub" / "deeper");
  // The top of the repository gives an empty string, which is a valid answer and not a failure.
  EXPECT_EQ(Await(identity_.ReadGitRelativeCwdAsync(repo_.string(), repo_.string(), {})).value(), "");
  EXPECT_EQ(Await(identity_.ReadGitRelativeCwdAsync(repo_.string(), (repo_ / "sub" / "deeper").string(), {})).value(),
            "sub/deeper");
  const fs::path other = sandbox_.InitRepo("other");
  // The other directory is a sound repository where git would answer normally. It is refused
  // because it is not the expected one; otherwise its relative path would be applied to the wrong
  // tree.
  Result<std::string> foreign = Await(identity_.ReadGitRelativeCwdAsync(repo_.string(), other.string(), {}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "borrowed_snapshot_cwd_foreign_repository");
}

TEST_F(RepositoryIdentityTest, TheExclusionLineIsWrittenOnceUnderTheOpenedSubdirectory) {
  fs::create_directories(repo_ / "we[ir]d");
  const std::string opened = (repo_ / "we[ir]d").string();
  Result<std::string> pinned = RepositoryIdentity::PinSource(opened);
  Result<std::optional<std::string>> common = Await(identity_.ResolvedCommonDirAsync(opened));
  ASSERT_TRUE(pinned && common);
  const fs::path exclude = repo_ / ".git" / "info" / "exclude";
  // The file uses CRLF, and its last line is unfinished. The new line must first end "*.log", or
  // the two patterns would run together, and then follow the file's own line ending.
  sandbox_.WriteFile(exclude, "# git's own\r\n*.log");
  AwaitVoid(identity_.ExcludeWorktreeRootAsync(opened, *pinned, *common));
  // The second call must find the line and add nothing. Neither call returns a result, so the
  // file's content is the only evidence.
  AwaitVoid(identity_.ExcludeWorktreeRootAsync(opened, *pinned, *common));
  EXPECT_EQ(sandbox_.ReadFile(exclude), "# git's own\r\n*.log\r\n/we\\[ir]d/.brindaval/worktrees/\r\n");
}

TEST(WorktreeRootExclusionTest, PatternsAndAppends) {
  EXPECT_EQ(WorktreeRootExclusion::Pattern(""), "/.brindaval/worktrees/");
  // The characters git treats as wildcards, and the backslash itself, are escaped so that a
  // directory name matches only itself. A "]" needs no escape once its "[" has one. A name with a
  // newline cannot fit on one pattern line, so it gets no pattern.
  EXPECT_EQ(WorktreeRootExclusion::Pattern("a*b?/c\\d[/"), "/a\\*b\\?/c\\\\d\\[/.brindaval/worktrees/");
  EXPECT_EQ(WorktreeRootExclusion::Pattern("a\nb/"), std::nullopt);

  testing_support::GitSandbox sandbox;
  struct Case {
    std::optional<std::string> before;
    std::string after;
    bool wrote;
  };
  // The added line follows the endings already in the file, with LF for a new or empty one. The
  // pattern counts as present whether it ends in CRLF or has no newline at all, and the file then
  // stays byte for byte the same.
  const Case cases[] = {
      {std::nullopt, "/.brindaval/worktrees/\n", true},
      {"", "/.brindaval/worktrees/\n", true},
      {"x\n", "x\n/.brindaval/worktrees/\n", true},
      {"x", "x\n/.brindaval/worktrees/\n", true},
      {"x\r\ny\r\n", "x\r\ny\r\n/.brindaval/worktrees/\r\n", true},
      {"/.brindaval/worktrees/\r\n", "/.brindaval/worktrees/\r\n", false},
      {"a\n/.brindaval/worktrees/", "a\n/.brindaval/worktrees/", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own directory. For the case without a file, nothing has been created under
    // it, so Apply has to make the info directory as well.
    const fs::path file = sandbox.root() / std::to_string(n++) / "info" / "exclude";
    if (c.before) sandbox.WriteFile(file, *c.before);
    Result<bool> wrote = WorktreeRootExclusion::Apply(file.string(), "/.brindaval/worktrees/");
    ASSERT_TRUE(wrote) << wrote.error().message;
    EXPECT_EQ(*wrote, c.wrote);
    EXPECT_EQ(sandbox.ReadFile(file), c.after);
  }
}

}  // namespace
}  // namespace drav
