// The provider router: the public hosts by name, any other host by gh's
// sign-in list, its hour and five minutes, and a good answer surviving
// failed probes.

#include "recording/housekeeping/git_provider_router.h"

#include "tests/recording/housekeeping/housekeeping_test_fixture.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

class GitProviderRouterTest : public testing_support::HousekeepingTest {
 protected:
  GitProviderKind Resolve(const std::string& host) {
    return Await(router_.ResolveAsync(host, Cwd(), 2s, runner_));
  }
  size_t Probes() const { return fakes_.Calls("gh").size(); }

  GitProviderRouter router_{clock_};
};

TEST_F(GitProviderRouterTest, PublicHostsAreNeverProbedButOnlyInTheirOwnSpelling) {
  fakes_.Answer("gh", "'auth status --json hosts'", R"({"hosts":{"GitHub.com":[{"state":"success"}]}})");
  EXPECT_EQ(Resolve("github.com"), GitProviderKind::kGitHub);
  EXPECT_EQ(Resolve("gitlab.com"), GitProviderKind::kGitLab);
  EXPECT_EQ(Resolve(""), GitProviderKind::kUnknown);
  EXPECT_EQ(Probes(), 0u);
  EXPECT_EQ(Resolve("GitHub.com"), GitProviderKind::kGitHub);
  EXPECT_EQ(Probes(), 1u);
}

TEST_F(GitProviderRouterTest, AGoodProbeHoldsForAnHourAndDecidesByTheListedHosts) {
  fakes_.Answer("gh", "'auth status --json hosts'", R"({"hosts":{"ghe.example.com":[]}})");
  EXPECT_EQ(Resolve("ghe.example.com"), GitProviderKind::kGitHub);
  EXPECT_EQ(Resolve("git.example.com"), GitProviderKind::kGitLab);
  EXPECT_EQ(Probes(), 2u);
  clock_.SetUtcNow(clock_.UtcNow() + 1h - 1ms);
  EXPECT_EQ(Resolve("GHE.example.com"), GitProviderKind::kGitHub) << "hosts are mapped ignoring case";
  EXPECT_EQ(Resolve("git.example.com"), GitProviderKind::kGitLab);
  EXPECT_EQ(Probes(), 2u);
  clock_.SetUtcNow(clock_.UtcNow() + 1ms);
  EXPECT_EQ(Resolve("ghe.example.com"), GitProviderKind::kGitHub);
  EXPECT_EQ(Probes(), 3u);
}

TEST_F(GitProviderRouterTest, AFailedProbeIsAskedAgainAfterFiveMinutesAndKeepsAGoodAnswer) {
  struct Case {
    std::string name;
    std::string output;
    int status;
  };
  const std::vector<Case> failures{
      {"gh fails", "", 1}, {"not JSON", "You are not logged in", 0}, {"no hosts object", R"({"hosts":[]})", 0}};
  for (const Case& c : failures) {
    testing_support::FakeCommands fakes(sandbox_.root() / ("f-" + c.name));
    fakes.Answer("gh", "*", c.output, c.status);
    GitProviderRouter router(clock_);
    EXPECT_EQ(Await(router.ResolveAsync("ghe.example.com", Cwd(), 2s, runner_)), GitProviderKind::kGitLab) << c.name;
    clock_.SetUtcNow(clock_.UtcNow() + 5min - 1ms);
    EXPECT_EQ(Await(router.ResolveAsync("ghe.example.com", Cwd(), 2s, runner_)), GitProviderKind::kGitLab) << c.name;
    EXPECT_EQ(fakes.Calls("gh").size(), 1u) << c.name;
    clock_.SetUtcNow(clock_.UtcNow() + 1ms);
    EXPECT_EQ(Await(router.ResolveAsync("ghe.example.com", Cwd(), 2s, runner_)), GitProviderKind::kGitLab) << c.name;
    EXPECT_EQ(fakes.Calls("gh").size(), 2u) << c.name;
  }

  fakes_.Answer("gh", "'auth status --json hosts'", R"({"hosts":{"ghe.example.com":[]}})");
  EXPECT_EQ(Resolve("ghe.example.com"), GitProviderKind::kGitHub);
  clock_.SetUtcNow(clock_.UtcNow() + 1h);
  testing_support::FakeCommands broken(sandbox_.root() / "broken");
  broken.Silent("gh");
  EXPECT_EQ(Resolve("ghe.example.com"), GitProviderKind::kGitHub) << "a definitive kind survives a failed probe";
  clock_.SetUtcNow(clock_.UtcNow() + 4min);
  EXPECT_EQ(Resolve("ghe.example.com"), GitProviderKind::kGitHub);
  EXPECT_EQ(broken.Calls("gh").size(), 1u);
  clock_.SetUtcNow(clock_.UtcNow() + 1min);
  EXPECT_EQ(Resolve("ghe.example.com"), GitProviderKind::kGitHub);
  EXPECT_EQ(broken.Calls("gh").size(), 2u) << "still re-probed every five minutes";
}

}  // namespace
}  // namespace drav
