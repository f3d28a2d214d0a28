// The runner of git, gh and glab questions against the real git and stand-in
// programs: the answer rules, the argument vector, the hardened git start and
// the tree kill of a child that outlives its limit.

#include "recording/housekeeping/command_runner.h"

#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/git/git_runner.h"
#include "core/process/process_runner.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/fake_commands.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process_test_util.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CommandRunnerTest : public ::testing::Test {
 protected:
  std::optional<std::string> Run(std::string cmd, std::vector<std::string> args, std::string cwd,
                                 std::chrono::milliseconds timeout = 5s) {
    auto answer = testing_support::AwaitInTest(io_, runner_.RunAsync(std::move(cmd), std::move(args), std::move(cwd), timeout));
    EXPECT_TRUE(answer.has_value()) << "the run did not finish";
    return answer ? *answer : std::nullopt;
  }

  testing_support::GitSandbox sandbox_;
  testing_support::FakeCommands fakes_{sandbox_.root() / "fakes"};
  testing_support::ManualClock clock_;
  boost::asio::io_context io_;
  ProcessRunner processes_;
  GitRunner git_{processes_, clock_};
  ChildCommandRunner runner_{processes_, git_, clock_};
};

TEST_F(CommandRunnerTest, AnswersAreTrimmedOutputOfAZeroExitAndNoneOtherwise) {
  fakes_.Answer("gh", "'auth status --json hosts'", "  {\"hosts\":{}}\n\n");
  fakes_.Answer("gh", "'pr view'", "");
  fakes_.Answer("gh", "'pr list'", "[]\n", 1);
  struct Case {
    std::string cmd;
    std::vector<std::string> args;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases{
      {"gh", {"auth", "status", "--json", "hosts"}, "{\"hosts\":{}}"},
      {"gh", {"pr", "view"}, ""},              // an empty output is an answer
      {"gh", {"pr", "list"}, std::nullopt},    // a non-zero exit is none, whatever it printed
      {"gh", {"api"}, std::nullopt},           // unknown to the stand-in: exit 1
      {"glab-not-installed", {"api"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.cmd, c.args, sandbox_.root().string()), c.answer) << c.args[0];
  EXPECT_EQ(Run("gh", {"pr", "view"}, (sandbox_.root() / "missing").string()), std::nullopt);
  EXPECT_EQ(Run("gh", {"pr", "view"}, sandbox_.root().string(), 0ms), std::nullopt);
  EXPECT_EQ(fakes_.Lines("gh").size(), 4u) << "a missing directory or a spent limit starts nothing";
}

TEST_F(CommandRunnerTest, ArgumentsReachTheChildAsTheyAreNeverSplitOrInterpreted) {
  fakes_.Silent("glab");
  const std::vector<std::string> args{"api", "--hostname", "evil --paginate", "projects/o%2Fr", "$(touch x)", "a\"b"};
  EXPECT_EQ(Run("glab", args, sandbox_.root().string()), std::nullopt);
  ASSERT_EQ(fakes_.Calls("glab").size(), 1u);
  EXPECT_EQ(fakes_.Calls("glab")[0], args);
  EXPECT_FALSE(fs::exists(sandbox_.root() / "x"));
}

TEST_F(CommandRunnerTest, RealGitTellsAnEmptyValueFromAnUnsetKey) {
  const fs::path repo = sandbox_.InitRepo("repo");
  sandbox_.Git(repo, {"config", "user.name", ""});
  EXPECT_EQ(Run("git", {"config", "user.name"}, repo.string()), "");
  EXPECT_EQ(Run("git", {"config", "hook.unset.command"}, repo.string()), std::nullopt);
  EXPECT_EQ(Run("git", {"branch", "--show-current"}, repo.string()), "main");
}

TEST_F(CommandRunnerTest, GitStartsHardenedWhateverTheDaemonsEnvironmentSays) {
  const fs::path repo = sandbox_.InitRepo("repo");
  const fs::path other = sandbox_.InitRepo("other");
  ::setenv("GIT_DIR", (other / ".git").c_str(), 1);
  ::setenv("GIT_WORK_TREE", other.c_str(), 1);
  sandbox_.Git(repo, {"checkout", "-q", "-b", "feature/x"});
  const std::optional<std::string> branch = Run("git", {"branch", "--show-current"}, repo.string());
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  EXPECT_EQ(branch, "feature/x") << "the working directory's repository, not the one GIT_DIR names";
}

TEST_F(CommandRunnerTest, AChildThatAnswersAndHangsIsNoneAndItsTreeIsKilled) {
  const fs::path pids = fakes_.dir() / "pids";
  fakes_.Answer("gh", "*", "{\"number\":1}\n", 0,
                "echo '{\"number\":1}'; sleep 1000 & echo $! > '" + pids.string() + ".tmp'; echo $$ >> '" +
                    pids.string() + ".tmp'; mv '" + pids.string() + ".tmp' '" + pids.string() + "'; wait;");
  bool finished = false;
  std::optional<std::string> answer;
  boost::asio::co_spawn(io_, runner_.RunAsync("gh", {"pr", "view"}, sandbox_.root().string(), 2s),
                        [&](std::exception_ptr, std::optional<std::string> a) {
                          answer = std::move(a);
                          finished = true;
                        });
  ASSERT_TRUE(testing_support::WaitFor([&] { return fs::exists(pids) && clock_.WaiterCount() >= 1; }, &io_));
  clock_.Advance(2s);
  ASSERT_TRUE(testing_support::WaitFor([&] { return finished; }, &io_));
  EXPECT_EQ(answer, std::nullopt);
  std::istringstream in(sandbox_.ReadFile(pids));
  int count = 0;
  for (pid_t pid; in >> pid; ++count) {
    EXPECT_TRUE(testing_support::WaitFor([pid] { return testing_support::IsGone(pid); })) << pid;
  }
  EXPECT_EQ(count, 2);
}

TEST(PlainRegexTest, AdmitsOnlyPlainValues) {
  struct Case {
    std::optional<std::string> value;
    bool plain;
  };
  const std::vector<Case> cases{
      {"feature/x", true}, {"o", true}, {"gitlab.example.com", true}, {"12", true}, {"ünïcode", true},
      {"-x", false},       {"a b", false}, {"a\tb", false}, {"a\"b", false}, {"a'b", false},
      {"a\\b", false},     {"", false},  {"a\n", false}, {"a\xc2\xa0" "b", false}, {std::nullopt, false},
      {"evil --paginate", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlain(c.value), c.plain) << c.value.value_or("<none>");
}

}  // namespace
}  // namespace drav
