// Which shell commands create a pull request whose address ends their
// output, and what the evidence keeps of that output.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/repo/created_pull_request_evidence.h"
#include "core/repo/pr_create_command.h"

namespace drav {
namespace {

struct MatchCase {
  std::string command;
  bool matches;
  std::optional<std::string> target = std::nullopt;
  bool through_filter = false;
};

TEST(PrCreateCommandTest, RecognisesCreationsWhoseAddressEndsTheOutput) {
  const std::vector<MatchCase> cases = {
      {"gh pr create --fill", true},
      {"DEBUG=1 sudo gh pr create", true},
      {"/opt/bin/gh pr create", true},
      {"sudo -E gh pr create", false},
      {"gh pr create --dry-run", false},
      {"gh pr create --title --dry-run --fill", true},
      {"gh pr create -R acme/site", true, "acme/site"},
      {"gh pr create --repo=acme/site", true, "acme/site"},
      {"gh pr create --repo acme/site -R other/x", true, "other/x"},
      {"gh pr create -Racme/site", true, "acme/site"},
      {"gh pr list", false},
      {"echo gh create", false},
      {"git push && gh pr create", true},
      {"gh pr create && echo done", false},
      {"false || gh pr create", false},
      {"false || true; gh pr create", true},
      {"(cd x && gh pr create)", true},
      {"gh pr create > out.txt", false},
      {"gh pr create 2>&1", true},
      {"gh pr create 2>/dev/null | tail -n 5", false},
      {"cd app && gh pr create | tail -n 3", true, std::nullopt, true},
      {"git push && gh pr create | tail -n 3", false},
      {"gh pr create | tail -1", false},
      {"gh pr create | head", true, std::nullopt, true},
      {"gh pr create | tail --lines=4", true, std::nullopt, true},
      {"gh pr create | tail -n", false},
      {"bash -lc 'gh pr create --fill'", true},
      {"bash -lc 'gh pr create --fill' > log", false},
      {"'bash' '-lc' 'gh pr create --repo acme/site'", true, "acme/site"},
      {"url=$(gh pr create --fill) && echo \"$url\"", true},
      {"url=$(gh pr create --fill) && echo $url", true},
      {"url=$(gh pr create --fill) && echo ${url}", true},
      {"url=$(gh pr create --fill) && echo $url done", false},
      {"url=`gh pr create --fill` && echo $url", true},
      {"cat <<EOF\ngh pr create\nEOF", false},
      {"cat <<-'EOF' > body.md\n\tgh pr create\n\tEOF\ngh pr create -F body.md", true},
      {"git push # then gh pr create", false},
      {"gh pr \\\ncreate", true},
      {"gh \"pr\" 'create' --title \"a $(date) b\"", true},
      {"git push &&\ngh pr create", true},
      {"{ gh pr create; }", false},
  };
  for (const MatchCase& c : cases) {
    const std::optional<PrCreateCommand::Match> match = PrCreateCommand::TryMatch(c.command);
    EXPECT_EQ(match.has_value(), c.matches) << c.command;
    if (!match || !c.matches) continue;
    EXPECT_EQ(match->repository_target, c.target) << c.command;
    EXPECT_EQ(match->through_filter, c.through_filter) << c.command;
  }
}

TEST(PrCreateCommandTest, ScanSplitsCommandsAndNotesRedirections) {
  const std::vector<PrCreateCommand::ShellCommand> commands =
      PrCreateCommand::Scan("a 'b c' > out 2>err && d <in | e $(f g) \"h\\\"i\"");
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].words, (std::vector<std::string>{"a", "b c"}));
  EXPECT_TRUE(commands[0].redirects_output);
  EXPECT_TRUE(commands[0].redirects_errors);
  EXPECT_EQ(commands[1].separator, "&&");
  EXPECT_EQ(commands[1].words, (std::vector<std::string>{"d"}));
  EXPECT_TRUE(commands[1].reads_input);
  EXPECT_EQ(commands[2].separator, "|");
  EXPECT_EQ(commands[2].words, (std::vector<std::string>{"e", "h\"i"}));
  EXPECT_EQ(commands[2].substitutions, (std::vector<std::string>{"f g"}));
  // Unterminated quotes and substitutions run to the end.
  EXPECT_EQ(PrCreateCommand::Scan("x $(y 'z").at(0).substitutions, (std::vector<std::string>{"y 'z"}));
  EXPECT_EQ(PrCreateCommand::Scan("x 'y").at(0).words, (std::vector<std::string>{"x", "y"}));

  // Deep nesting is read to a bound, not until the stack runs out.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "$(";
  deep += "gh pr create";
  EXPECT_FALSE(PrCreateCommand::TryMatch(deep));
  EXPECT_TRUE(PrCreateCommand::TryMatch("bash -c \"bash -c 'gh pr create'\""));
}

TEST(PrCreateCommandTest, RepositoryTargets) {
  struct Case {
    std::string target;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{{"acme/site", true},
                                         {"ACME/Site.git", true},
                                         {" https://github.com/acme/site/ ", true},
                                         {"github.com/acme/site.git", true},
                                         {"acme/other", false},
                                         {"site", false},
                                         {"acme/site/", true},
                                         {"x/acme/site/extra", false}}) {
    EXPECT_EQ(PrCreateCommand::RepoMatches(c.target, "acme", "site"), c.matches) << c.target;
  }
}

TEST(CreatedPullRequestEvidenceTest, TheLastLineMustBeTheAddress) {
  struct Case {
    std::string output;
    std::optional<int32_t> number;
  };
  for (const Case& c : std::vector<Case>{
           {"Creating pull request\nhttps://github.com/acme/site/pull/12\n\n  \n", 12},
           {"https://GITHUB.com/acme/site/PULL/7", 7},
           {"see https://github.com/acme/site/pull/12", std::nullopt},
           {"https://github.com/acme/site/pull/12\ndone", std::nullopt},
           {"https://github.com/acme/site/pull/2147483648", std::nullopt},
           {"https://github.com/acme/site/pull/2147483647", 2147483647},
           {"https://github.com/acme/site/pull/012", std::nullopt},
           {"https://github.com/-acme/site/pull/1", std::nullopt},
           {"https://gitlab.com/acme/site/pull/1", std::nullopt},
           {"", std::nullopt},
       }) {
    const std::optional<CreatedPullRequest> pr = CreatedPullRequestEvidence::LastLinePullRequest(c.output);
    EXPECT_EQ(pr ? std::optional<int32_t>(pr->number) : std::nullopt, c.number) << c.output;
  }
  EXPECT_EQ(CreatedPullRequestEvidence::LastLinePullRequest("x\n https://github.com/Acme/my.site/pull/3 "),
            (CreatedPullRequest{.owner = "Acme", .repo_name = "my.site", .number = 3,
                                .url = "https://github.com/Acme/my.site/pull/3"}));

  CreatedPullRequestEvidence evidence;
  const std::string url = "https://github.com/acme/site/pull/5";
  evidence.Accept("c1", url, std::nullopt, false);
  evidence.Accept("c2", url, "acme/other", false);
  evidence.Accept("c3", "a pull request already exists\n" + url, std::nullopt, true);
  evidence.Accept("c4", "a pull request already exists\n" + url, "acme/site.git", false);
  evidence.Accept(std::nullopt, "no address", std::nullopt, false);
  const std::vector<FoundPullRequest> found = evidence.Drain();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].call_id, "c1");
  EXPECT_EQ(found[1].call_id, "c4");
  EXPECT_EQ(found[1].pr.number, 5);
  EXPECT_TRUE(evidence.Drain().empty());
}

}  // namespace
}  // namespace drav
