// The pull-request detectors against stand-in gh, glab and git programs
// (canned JSON, logged arguments) and the tracked-branch lookup against the
// real git.

#include "recording/housekeeping/pull_request_detectors.h"

#include "recording/housekeeping/repository_detection.h"
#include "tests/recording/housekeeping/housekeeping_test_fixture.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

PrInfo Pr(int32_t number, std::string head, std::string title = "T") {
  return PrInfo{number, std::move(title), "https://github.com/o/r/pull/" + std::to_string(number), std::move(head),
                std::nullopt};
}

// `extra` is pasted in after the head name and before the closing brace, so it must start with a
// comma and hold whole members. For example `,"isCrossRepository":true` adds one flag. Nothing is
// escaped, so `head` must not hold a quote or a backslash.
std::string PrJson(int32_t number, const std::string& head, const std::string& extra = "") {
  return R"({"number":)" + std::to_string(number) + R"(,"title":"T","url":"https://github.com/o/r/pull/)" +
         std::to_string(number) + R"(","headRefName":")" + head + "\"" + extra + "}";
}

class PullRequestDetectorsTest : public testing_support::HousekeepingTest {};

// Only the number is required: absent or null members become empty optionals and unknown ones are
// ignored. A title or head of the wrong kind rejects the whole request instead of just being left
// out.
TEST(GitHubPrParseTest, TheRequestNeedsItsNumberAndMembersOfTheirOwnKinds) {
  struct Case {
    std::optional<std::string> text;
    std::optional<PrInfo> info;
  };
  // 4294967296 is 2^32, which a plain cut to 32 bits would turn into 0, so that row proves that a
  // number too large for int32_t is refused, not wrapped. The array row shows that the request
  // must be the top-level object. The last two rows keep empty output and no output apart.
  const std::vector<Case> cases{
      {PrJson(12, "feature/x"), Pr(12, "feature/x")},
      {R"({"number":7,"title":null,"extra":[1]})", PrInfo{7, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"title":"T"})", std::nullopt},
      {R"({"number":null})", std::nullopt},
      {R"({"number":"12"})", std::nullopt},
      {R"({"number":1.5})", std::nullopt},
      {R"({"number":4294967296})", std::nullopt},
      {R"({"number":1,"title":3})", std::nullopt},
      {R"({"number":1,"headRefName":{}})", std::nullopt},
      {R"([{"number":1}])", std::nullopt},
      {"no pull requests found for branch \"main\"", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = GitHubPrDetector::Parse(c.text);
    EXPECT_EQ(parsed ? std::optional<PrInfo>(parsed->first) : std::nullopt, c.info) << c.text.value_or("<none>");
  }
  const auto created = GitHubPrDetector::Parse(R"({"number":1,"createdAt":"2025-03-04T05:06:07"})");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->first.created_at, json::DateTimeOffset::Parse("2025-03-04T05:06:07Z")) << "no offset is UTC";
  // An unreadable creation time costs only that field. The request itself is still returned,
  // unlike with a title of the wrong kind.
  EXPECT_EQ(GitHubPrDetector::Parse(R"({"number":1,"createdAt":"soon"})")->first.created_at, std::nullopt);
}

// gh pr view accepts a number or an address as well as a branch, so a branch named 1234 would
// select request 1234, and -R would be read as an option. Such names must end the lookup before gh
// is started.
TEST_F(PullRequestDetectorsTest, TheBranchRequestIsTakenOnlyForItsOwnHeadFromTheRepositoryItself) {
  struct Case {
    std::string name;
    std::string branch;
    std::optional<std::string> answer;  // none: gh must not be asked
    bool found;
  };
  // A match needs both the asked branch as headRefName and isCrossRepository as the boolean false.
  // A missing flag or the string "false" proves nothing about the origin, so both rows end like a
  // real fork.
  const std::vector<Case> cases{
      {"own head", "feature/fix", PrJson(3, "feature/fix", R"(,"isCrossRepository":false)"), true},
      {"other head", "feature/fix", PrJson(3, "feature/other", R"(,"isCrossRepository":false)"), false},
      {"fork", "feature/fix", PrJson(3, "feature/fix", R"(,"isCrossRepository":true)"), false},
      {"no fork flag", "feature/fix", PrJson(3, "feature/fix"), false},
      {"fork flag not a boolean", "feature/fix", PrJson(3, "feature/fix", R"(,"isCrossRepository":"false")"), false},
      {"digits only", "1234", std::nullopt, false},
      {"option-like", "-R", std::nullopt, false},
      {"with a space", "a b", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The pointer difference is the row's index, giving the directories f0, f1 and so on. It works
    // because `c` is a reference into the vector; a copy as loop variable would make the
    // subtraction meaningless.
    testing_support::FakeCommands fakes(sandbox_.root() / ("f" + std::to_string(&c - cases.data())));
    fakes.Answer("gh", "*", c.answer.value_or(""));
    const std::optional<PrInfo> found = Await(
        GitHubPrDetector::DetectForBranchAsync("github.com", "o", "r", c.branch, Cwd(), 2s, runner_));
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    if (!c.answer) {
      EXPECT_TRUE(fakes.Calls("gh").empty()) << c.name;
    } else {
      // The branch is compared as one separate argument, and --repo names host, owner and
      // repository, so the question does not depend on what gh would derive from the working
      // directory.
      EXPECT_EQ(fakes.Calls("gh"),
                (std::vector<std::vector<std::string>>{{"pr", "view", c.branch, "--repo", "github.com/o/r", "--json",
                                                        "number,title,url,headRefName,isCrossRepository"}}))
          << c.name;
    }
  }
}

// The commits are tried from the newest down, and the first one that is the head of an own request
// decides. One such request is the result, several give none. With c3, c2, c1 listed and requests
// at C1 and c2, c3 matches nothing and c2 yields request 2.
TEST_F(PullRequestDetectorsTest, TheHistoryMatchTakesTheNewestLocalCommitWithOneOwnRequest) {
  // Commits reachable from a remote's HEAD are left out, so work already on the default branch
  // cannot match a request. The star inside the quotes belongs to git's --remotes pattern.
  const std::string kRevList = "*'rev-list -n 100 HEAD --not --remotes=*/HEAD'";
  struct Case {
    std::string name;
    std::string requests;
    std::optional<int32_t> number;
  };
  const std::string own = R"(,"isCrossRepository":false,"headRefOid":)";
  // Commit ids compare ignoring case. In the shared-head row a case-sensitive match would see only
  // request 2 at c2 and return it, while c2 and C2 together make the commit ambiguous. The
  // unreadable request also sits at c2, but being skipped it leaves the decision to c1.
  const std::vector<Case> cases{
      {"newest wins", "[" + PrJson(1, "a", own + "\"C1\"") + "," + PrJson(2, "b", own + "\"c2\"") + "]", 2},
      {"shared head gives none though an older commit matches",
       "[" + PrJson(1, "a", own + "\"c1\"") + "," + PrJson(2, "b", own + "\"c2\"") + "," +
           PrJson(3, "c", own + "\"C2\"") + "]",
       std::nullopt},
      {"forks and blank heads are skipped",
       "[" + PrJson(2, "b", R"(,"isCrossRepository":true,"headRefOid":"c2")") + "," + PrJson(4, "d", own + "\"\"") +
           "," + PrJson(1, "a", own + "\"c1\"") + "]",
       1},
      {"an unreadable request is skipped", "[" + PrJson(1, "a", own + "\"c1\"") + R"(,{"number":"2",)" +
                                               R"("isCrossRepository":false,"headRefOid":"c2"}])",
       1},
      {"no array", "{}", std::nullopt},
  };
  for (const Case& c : cases) {
    testing_support::FakeCommands fakes(sandbox_.root() / ("f" + std::to_string(&c - cases.data())));
    fakes.Answer("git", kRevList, "c3\nc2\nc1\n");
    fakes.Answer("gh", "*", c.requests);
    const TimeAllowance allowance(clock_, 2s);
    const std::optional<PrInfo> found =
        Await(GitHubPrDetector::DetectForHistoryAsync("github.com", "o", "r", Cwd(), allowance, runner_));
    EXPECT_EQ(found ? std::optional<int32_t>(found->number) : std::nullopt, c.number) << c.name;
    // The question is the same for each row, so forks, blank heads and unreadable entries are
    // sorted out on the answer. Lines joins a call's arguments with spaces, where Calls keeps them
    // apart.
    EXPECT_EQ(fakes.Lines("gh"), (std::vector<std::string>{"pr list --repo github.com/o/r --author @me --state open "
                                                           "--limit 100 --json number,title,url,headRefName,"
                                                           "headRefOid,isCrossRepository"}))
        << c.name;
  }
}

TEST_F(PullRequestDetectorsTest, DescribeAsksForTheCreationTimeAndChecksTheNumber) {
  fakes_.Answer("gh", "'pr view https://github.com/o/r/pull/12 --json number,title,url,headRefName,createdAt'",
                PrJson(12, "b", R"(,"createdAt":"2025-03-04T05:06:07Z")"));
  const std::string ref = "https://github.com/o/r/pull/12";
  const std::optional<PrInfo> found = Await(GitHubPrDetector::DescribeAsync(ref, 12, Cwd(), 2s, runner_));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->created_at, json::DateTimeOffset::Parse("2025-03-04T05:06:07Z"));
  EXPECT_FALSE(Await(GitHubPrDetector::DescribeAsync(ref, 13, Cwd(), 2s, runner_)));
  EXPECT_FALSE(Await(GitHubPrDetector::DescribeAsync("--web", 12, Cwd(), 2s, runner_)));
  EXPECT_EQ(fakes_.Calls("gh").size(), 2u);
}

TEST_F(PullRequestDetectorsTest, GitLabTakesTheBranchsMergeRequestUpdatedLast) {
  // An empty `updated` leaves the member out altogether instead of writing an empty string.
  auto mr = [](int iid, const std::string& branch, const std::string& updated) {
    return R"({"iid":)" + std::to_string(iid) + R"(,"title":"M)" + std::to_string(iid) +
           R"(","web_url":"https://gl.example/o/r/-/merge_requests/)" + std::to_string(iid) +
           R"(","source_branch":")" + branch + "\"" + (updated.empty() ? "" : R"(,"updated_at":")" + updated + "\"") +
           "}";
  };
  struct Case {
    std::string name;
    std::string answer;
    std::optional<int32_t> iid;
  };
  // Times are compared as instants: 01:00+01:00 is 00:00Z, so the tie keeps request 1, though a
  // text comparison would pick 2. An iid of the wrong kind drops only its own entry, while a
  // source_branch of the wrong kind discards the whole answer, even the good request before it.
  const std::vector<Case> cases{
      {"latest update", "[" + mr(1, "feature/x", "2025-01-01T00:00:00Z") + "," + mr(2, "feature/x", "2025-02-01T00:00:00Z") + "]", 2},
      {"equal times keep the first", "[" + mr(1, "feature/x", "2025-01-01T00:00:00Z") + "," + mr(2, "feature/x", "2025-01-01T01:00:00+01:00") + "]", 1},
      {"a missing time is the earliest", "[" + mr(1, "feature/x", "") + "," + mr(2, "feature/x", "2025-01-01T00:00:00Z") + "," + mr(3, "feature/x", "") + "]", 2},
      {"other branches and bad iids are skipped", "[" + mr(1, "feature/y", "2026-01-01T00:00:00Z") + R"(,{"iid":"5","source_branch":"feature/x"},)" + mr(4, "feature/x", "2025-01-01T00:00:00Z") + "]", 4},
      {"a wrong kind ends it", "[" + mr(1, "feature/x", "") + R"(,{"iid":2,"source_branch":7}])", std::nullopt},
      {"no array", "{}", std::nullopt},
  };
  for (const Case& c : cases) {
    testing_support::FakeCommands fakes(sandbox_.root() / ("f" + std::to_string(&c - cases.data())));
    fakes.Answer("glab", "*", c.answer);
    const std::optional<PrInfo> found =
        Await(GitLabPrDetector::DetectAsync("gl.example", "grp/sub", "r", "feature/x", Cwd(), 2s, runner_));
    EXPECT_EQ(found ? std::optional<int32_t>(found->number) : std::nullopt, c.iid) << c.name;
    // The project path has to be a single URL segment, so grp/sub and r become grp%2Fsub%2Fr. A
    // plain slash there would split the path into further steps.
    EXPECT_EQ(fakes.Calls("glab"), (std::vector<std::vector<std::string>>{
                                       {"api", "--hostname", "gl.example",
                                        "projects/grp%2Fsub%2Fr/merge_requests?source_branch=feature%2Fx&state=opened"}}))
        << c.name;
    // One row is enough for the field mapping: web_url becomes the address and source_branch the
    // head, while updated_at is used for the choice alone and leaves the creation time empty.
    if (c.iid == 2 && c.name == "latest update") {
      EXPECT_EQ(*found, (PrInfo{2, "M2", "https://gl.example/o/r/-/merge_requests/2", "feature/x", std::nullopt}));
    }
  }
  fakes_.Answer("glab", "*", "[" + mr(1, "feature/x", "") + "]");
  for (const std::string host : {"evil --paginate", "-X", "a\"b"}) {
    EXPECT_FALSE(Await(GitLabPrDetector::DetectAsync(host, "o", "r", "feature/x", Cwd(), 2s, runner_))) << host;
  }
  EXPECT_FALSE(Await(GitLabPrDetector::DetectAsync("gl.example", "o", "r", "", Cwd(), 2s, runner_)));
  EXPECT_TRUE(fakes_.Calls("glab").empty()) << "a crafted host or an empty branch never reaches glab";
}

// Starts each test on the local branch fix of a real repository with a known default branch but no
// upstream for fix.
class TrackedBranchTest : public testing_support::HousekeepingTest {
 protected:
  void SetUp() override {
    ::setenv("PATH", "/usr/bin:/bin", 1);  // the real git
    repo_ = sandbox_.InitRepo("repo");
    sandbox_.Git(repo_, {"remote", "add", "origin", "https://github.com/o/r.git"});
    // These two commands write by hand what a clone would leave: origin/main at the current
    // commit, and origin/HEAD pointing to it as the remote's default branch. Nothing is fetched,
    // so the remote's address is only compared.
    sandbox_.Git(repo_, {"update-ref", "refs/remotes/origin/main", "HEAD"});
    sandbox_.Git(repo_, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    sandbox_.Git(repo_, {"checkout", "-q", "-b", "fix"});
  }
  // Sets the two settings in which git keeps a branch's upstream. Writing them directly allows
  // upstreams that do not exist here, such as feature/fix or a remote named upstream. The name fix
  // is built in and must stay the branch checked out in SetUp.
  void Track(const std::string& remote, const std::string& merge) {
    sandbox_.Git(repo_, {"config", "branch.fix.remote", remote});
    sandbox_.Git(repo_, {"config", "branch.fix.merge", merge});
  }
  std::optional<std::string> Resolve(std::optional<std::string> branch = "fix", std::string owner = "o") {
    const TimeAllowance allowance(clock_, 5s);
    return Await(TrackedBranch::ResolveAsync(branch, "github.com", owner, "r", repo_.string(), allowance, runner_));
  }
  fs::path repo_;
};

TEST_F(TrackedBranchTest, ALocalBranchTrackingAnotherBranchOfTheSameRepositoryFindsIt) {
  Track("origin", "refs/heads/feature/fix");
  EXPECT_EQ(Resolve(), "feature/fix");
  EXPECT_EQ(Resolve("fix", "O"), "feature/fix") << "owner and name compare ignoring case";
  // The remote's address names o/r, so its branches say nothing about a repository of another
  // owner.
  EXPECT_EQ(Resolve("fix", "someone-else"), std::nullopt);
  EXPECT_EQ(Resolve(std::nullopt), std::nullopt);
  EXPECT_EQ(Resolve("-fix"), std::nullopt);
}

// An upstream counts only if it is a branch of a known remote and differs from both the remote's
// default branch and the local name. Tracking main points to no request of this branch, and
// tracking fix adds no new name to ask for.
TEST_F(TrackedBranchTest, NoUpstreamOfItsOwnGivesNone) {
  struct Case {
    std::string name;
    std::string remote;
    std::string merge;
  };
  const std::vector<Case> cases{
      {"tracks the default branch", "origin", "refs/heads/main"},
      {"tracks its own name", "origin", "refs/heads/fix"},
      {"not a branch ref", "origin", "refs/tags/v1"},
      {"unknown remote", "upstream", "refs/heads/feature/fix"},
  };
  for (const Case& c : cases) {
    Track(c.remote, c.merge);
    EXPECT_EQ(Resolve(), std::nullopt) << c.name;
  }
  // The first test got feature/fix from this same upstream. Only origin/HEAD is gone now, and
  // without it the upstream cannot be told from the default branch.
  Track("origin", "refs/heads/feature/fix");
  sandbox_.Git(repo_, {"symbolic-ref", "--delete", "refs/remotes/origin/HEAD"});
  EXPECT_EQ(Resolve(), std::nullopt) << "a remote without a known HEAD";
}

TEST_F(TrackedBranchTest, OnGitHubTheCurrentRequestThenTheTrackedOneThenTheHistoryAreAsked) {
  Track("origin", "refs/heads/feature/fix");
  testing_support::FakeCommands fakes(sandbox_.root() / "gh");
  // The question about the current request fails, so the tracked name is tried next and gives
  // request 9. A history search would appear as a third call.
  fakes.Answer("gh", "'pr view --json number,title,url,headRefName'", "", 1);
  fakes.Answer("gh", "'pr view feature/fix '*", PrJson(9, "feature/fix", R"(,"isCrossRepository":false)"));
  GitProviderRouter router(clock_);
  const std::optional<PrInfo> found = Await(RepositoryDetection::ResolveAndDetectPrAsync(
      router, "github.com", "o", "r", "fix", repo_.string(), 2s, runner_, clock_));
  EXPECT_EQ(found, Pr(9, "feature/fix"));
  EXPECT_EQ(fakes.Calls("gh").size(), 2u) << "the history is not asked once a request is found";
  // With no time left nothing is asked, so the count stays at two.
  EXPECT_FALSE(Await(RepositoryDetection::ResolveAndDetectPrAsync(router, "github.com", "o", "r", "fix",
                                                                  repo_.string(), 0s, runner_, clock_)));
  EXPECT_EQ(fakes.Calls("gh").size(), 2u);
}

}  // namespace
}  // namespace drav

namespace drav {
namespace {

// The provider is chosen from the hosts that gh reports as logged in. Only github.com is listed,
// so gl.example is taken for GitLab.
TEST_F(PullRequestDetectorsTest, AHostGhDoesNotKnowGoesToGlabUnlessItIsNoPlainValue) {
  fakes_.Answer("gh", "'auth status --json hosts'", R"({"hosts":{"github.com":[]}})");
  fakes_.Answer("glab", "*", R"([{"iid":5,"title":"M","web_url":"https://gl.example/o/r/-/merge_requests/5",)"
                             R"("source_branch":"main"}])");
  GitProviderRouter router(clock_);
  // gh does not know these hosts either, so they would take the way to glab, where they would
  // become part of its command line.
  for (const std::string host : {"evil --paginate", "--paginate"}) {
    EXPECT_FALSE(Await(RepositoryDetection::ResolveAndDetectPrAsync(router, host, "o", "r", "main", Cwd(), 2s,
                                                                    runner_, clock_)))
        << host;
  }
  EXPECT_TRUE(fakes_.Calls("glab").empty());
  const std::optional<PrInfo> found = Await(
      RepositoryDetection::ResolveAndDetectPrAsync(router, "gl.example", "o", "r", "main", Cwd(), 2s, runner_, clock_));
  EXPECT_EQ(found, (PrInfo{5, "M", "https://gl.example/o/r/-/merge_requests/5", "main", std::nullopt}));
  EXPECT_EQ(fakes_.Lines("glab"),
            (std::vector<std::string>{"api --hostname gl.example projects/o%2Fr/merge_requests?source_branch=main&state=opened"}));
  // The missing owner ends the lookup before glab runs, so the log keeps only the call made for
  // gl.example.
  EXPECT_FALSE(Await(RepositoryDetection::ResolveAndDetectPrAsync(router, "gl.example", std::nullopt, "r", "main",
                                                                  Cwd(), 2s, runner_, clock_)))
      << "GitLab needs the owner and the name";
  EXPECT_EQ(fakes_.Calls("glab").size(), 1u);
}

}  // namespace
}  // namespace drav
