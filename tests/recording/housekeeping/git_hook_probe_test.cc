// The git hook probe: its texts byte for byte and as the shell runs them,
// and its answers against a stand-in git (the installed git 2.39 has no
// `git hook list`) and the real one.

#include "recording/housekeeping/git_hook_probe.h"

#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/git/git_runner.h"
#include "core/process/process_runner.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/fake_commands.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kCfg = "/home/u/.config/drav/git-hook.gitconfig";

TEST(GitHookProbeTextTest, CommandsAreBuiltByteForByte) {
  EXPECT_EQ(GitHookProbe::FileIn("/home/u"), kCfg);
  EXPECT_EQ(GitHookProbe::Quoted("it's"), "'it'\\''s'");
  EXPECT_EQ(GitHookProbe::GuardFor("/opt/drav"), "[ -f '/opt/drav' ]");
  EXPECT_EQ(GitHookProbe::GuardFor("drav"), "command -v 'drav' >/dev/null");
  EXPECT_EQ(GitHookProbe::InvocationFor("/o'q/drav"), "'/o'\\''q/drav' git-hook");
  EXPECT_EQ(GitHookProbe::CommandFor("/o'q/drav", kCfg),
            "[ -f '/o'\\''q/drav' ] || { case $(git config --file '/home/u/.config/drav/git-hook.gitconfig' "
            "--get hook.drav.command) in *''\\''/o'\\''\\'\\'''\\''q/drav'\\'' git-hook') "
            "[ -f '/o'\\''q/drav' ] || rm -f '/home/u/.config/drav/git-hook.gitconfig';; esac; exit 0; } "
            "2>/dev/null; exec '/o'\\''q/drav' git-hook");
  EXPECT_EQ(GitHookProbe::CommandFor("drav", kCfg),
            "command -v 'drav' >/dev/null || { case $(git config --file '/home/u/.config/drav/git-hook.gitconfig' "
            "--get hook.drav.command) in *''\\''drav'\\'' git-hook') command -v 'drav' >/dev/null || rm -f "
            "'/home/u/.config/drav/git-hook.gitconfig';; esac; exit 0; } 2>/dev/null; exec 'drav' git-hook");
}

TEST(GitHookProbeTextTest, OnlyTheToolsOwnCommandsCountAndListingsAreReadByLine) {
  const std::string cli = "/opt/drav";
  struct Case {
    std::optional<std::string> command;
    bool runs;
  };
  const std::vector<Case> cases{
      {GitHookProbe::CommandFor(cli, kCfg), true},
      {GitHookProbe::InvocationFor(cli), true},
      {GitHookProbe::InvocationFor("/usr/local/bin/drav"), false},  // installed for another program path
      {GitHookProbe::CommandFor(cli, "/elsewhere/git-hook.gitconfig"), false},
      {GitHookProbe::InvocationFor(cli) + " ", false},
      {"/opt/drav git-hook", false},  // unquoted
      {std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(GitHookProbe::Runs(c.command, cli, kCfg), c.runs) << c.command.value_or("");
  EXPECT_TRUE(GitHookProbe::ListedIn("other\n  drav \r"));
  EXPECT_FALSE(GitHookProbe::ListedIn("dravx\nxdrav"));
  EXPECT_FALSE(GitHookProbe::ListedIn(""));
  EXPECT_FALSE(GitHookProbe::ListedIn(std::nullopt));
}

// What the hook does when git runs it: the tool when it exists; when it is
// gone, a quiet success that removes the hook file still naming it.
TEST(GitHookProbeTextTest, TheGuardedCommandRunsTheToolOrRemovesItsStaleHookFile) {
  testing_support::GitSandbox sandbox;
  const fs::path cli = sandbox.root() / "it's here" / "drav";
  fs::create_directories(cli.parent_path());
  const fs::path cfg = sandbox.root() / "git-hook.gitconfig";
  const fs::path marker = sandbox.root() / "ran";
  const std::string command = GitHookProbe::CommandFor(cli.string(), cfg.string());
  sandbox.Git(sandbox.root(), {"config", "--file", cfg.string(), "hook.drav.command", command});
  const std::string run = "sh -c " + GitHookProbe::Quoted(command) + " >/dev/null 2>&1";

  sandbox.WriteFile(cli, "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n");
  fs::permissions(cli, fs::perms::owner_all);
  ASSERT_EQ(::system(run.c_str()), 0);
  EXPECT_EQ(sandbox.ReadFile(marker), "git-hook\n");
  EXPECT_TRUE(fs::exists(cfg));

  fs::remove(cli);
  ASSERT_EQ(::system(run.c_str()), 0);
  EXPECT_FALSE(fs::exists(cfg));
}

class GitHookProbeTest : public ::testing::Test {
 protected:
  template <class T>
  T Await(boost::asio::awaitable<T> task) {
    auto result = testing_support::AwaitInTest(io_, std::move(task), nullptr, 60s);
    EXPECT_TRUE(result.has_value()) << "the probe did not finish";
    return std::move(*result);
  }
  // CommitObservation has no empty state, which the test loop needs.
  CommitObservation Observe(const ConfigRoot& root, std::string id, std::optional<std::string> agent, bool claimed) {
    const FixedClaims claims(claimed);
    auto observe = [&]() -> boost::asio::awaitable<std::optional<CommitObservation>> {
      co_return co_await GitHookProbe::ObservationAsync(root, id, agent, cwd_, claims, cli_, cfg_, runner_);
    };
    return *Await(observe());
  }
  // Claims every session, or none.
  class FixedClaims final : public ISessionClaims {
   public:
    explicit FixedClaims(bool claimed) : claimed_(claimed) {}
    bool Claimed(const SessionId&) const override { return claimed_; }

   private:
    bool claimed_;
  };

  testing_support::GitSandbox sandbox_;
  testing_support::FakeCommands fakes_{sandbox_.root() / "fakes"};
  testing_support::ManualClock clock_;
  boost::asio::io_context io_;
  ProcessRunner processes_;
  GitRunner git_{processes_, clock_};
  ChildCommandRunner runner_{processes_, git_, clock_};
  const std::string cli_ = "/opt/drav";
  const std::string cfg_{kCfg};
  const std::string cwd_ = sandbox_.root().string();
};

TEST_F(GitHookProbeTest, CoverageFollowsGitsListingAndTheConfiguredCommand) {
  struct Case {
    std::string name;
    std::optional<std::string> listing;  // none: `hook list` fails as on a git without it
    std::string command;
    bool covered;
  };
  const std::vector<Case> cases{
      {"guarded command", "drav", GitHookProbe::CommandFor(cli_, cfg_), true},
      {"bare invocation among others", "other\ndrav", GitHookProbe::InvocationFor(cli_), true},
      {"listed, other command", "drav", "make lint", false},
      {"listed, other program path", "drav", GitHookProbe::CommandFor("/usr/bin/drav", cfg_), false},
      {"not listed", "other", GitHookProbe::CommandFor(cli_, cfg_), false},
      {"no hook list", std::nullopt, GitHookProbe::CommandFor(cli_, cfg_), false},
  };
  for (const Case& c : cases) {
    testing_support::FakeCommands fakes(sandbox_.root() / ("fakes-" + std::to_string(&c - cases.data())));
    if (c.listing) fakes.Answer("git", "*'hook list post-commit'", *c.listing);
    fakes.Answer("git", "*'config --get hook.drav.command'", c.command + "\n");
    EXPECT_EQ(Await(GitHookProbe::RunsInAsync(cwd_, cli_, cfg_, runner_)), c.covered) << c.name;
    const std::vector<std::string> calls = fakes.Lines("git");
    ASSERT_FALSE(calls.empty()) << c.name;
    EXPECT_EQ(calls[0], "-c core.fsmonitor=false hook list post-commit") << c.name;
    EXPECT_EQ(calls.size(), c.listing && *c.listing != "other" ? 2u : 1u) << c.name;
  }
}

TEST_F(GitHookProbeTest, TheObservationTellsMainSessionsFromSubagentsAndAsksNothingForAnUnusableId) {
  fakes_.Answer("git", "*'hook list post-commit'", "drav\n");
  fakes_.Answer("git", "*'config --get hook.drav.command'", GitHookProbe::InvocationFor(cli_));
  const ConfigRoot root(sandbox_.root().string());
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000000a";

  const CommitObservation main = Observe(root, id, std::nullopt, true);
  EXPECT_EQ(main, CommitObservation::Covered(SessionCommits::Of(root, *SessionId::Parse(id))));
  EXPECT_EQ(Observe(root, id, "agent-1", true),
            CommitObservation::Subagent());
  EXPECT_EQ(fakes_.Calls("git").size(), 4u);

  for (const std::string bad : {"", "..", "a/b"}) {
    EXPECT_EQ(Observe(root, bad, std::nullopt, true), CommitObservation::Uncovered()) << bad;
  }
  EXPECT_EQ(Observe(root, id, std::nullopt, false), CommitObservation::Uncovered());
  EXPECT_EQ(fakes_.Calls("git").size(), 4u) << "no git for an unusable or unclaimed id";
}

TEST_F(GitHookProbeTest, TheInstalledGitWithoutHookListingIsNeverCovered) {
  ::setenv("PATH", "/usr/bin:/bin", 1);  // the real git, not the stand-in
  const fs::path repo = sandbox_.InitRepo("repo");
  sandbox_.Git(repo, {"config", "hook.drav.command", GitHookProbe::CommandFor(cli_, cfg_)});
  sandbox_.Git(repo, {"config", "hook.drav.event", "post-commit"});
  const FixedClaims every(true);
  EXPECT_FALSE(Await(GitHookProbe::CoversAsync("s1", repo.string(), every, cli_, cfg_, runner_)));
}

}  // namespace
}  // namespace drav
