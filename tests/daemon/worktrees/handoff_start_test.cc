/*
 * Exercises, against real git repositories, how a handoff target (a branch, a pull request number,
 * a fork flag) becomes a start, how a worktree is made at that start, and how session commits are
 * checked against it. The suite builds an origin and a clone whose branches stand in known
 * relations, and each test works on its own copy, so it may move branches, add worktrees or break
 * the origin. Control runs through Resolve, which asks origin, or ResolveLocal, which uses what
 * the clone holds. A resolved start then goes to CreateHandoffAsync, which must find the local
 * branch as the resolution saw it.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "daemon/worktrees/worktree_manager.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/worktrees/worktree_test_support.h"
#include "tests/support/git_sandbox.h"
#include "daemon/worktrees/handoff_start.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::AwaitInTest;

// Strips trailing newlines and spaces. Git ends its output with a newline, and an untrimmed id
// would not equal the bare sha in a HandoffStart. Leading blanks, tabs and carriage returns stay.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A bare origin reached through file://, with main (its default), a branch
// two commits long and the head of pull request 7, and a clone of it. Built
// once with git (some forty runs of it) and copied for each test, which then
// points the clone's origin at its own copy.
class HandoffStartTest : public ::testing::Test {
 protected:
  struct Repositories {
    testing_support::GitSandbox sandbox;
    // Kept here because the branch that made the commit is deleted from origin, so its name can no
    // longer be looked up there.
    std::string fork_sha;
  };

  // The order matters: the seed gets its branches, origin is cloned bare from the seed, origin's
  // refs are rearranged, and the clone is taken from origin last, so that it sees the final set of
  // branches.
  static void SetUpTestSuite() {
    built_ = new Repositories;
    const testing_support::GitSandbox& sandbox = built_->sandbox;
    const fs::path seed = sandbox.InitRepo("seed");
    Identify(sandbox, seed);
    // Renames whatever branch the repository began with, so the names used below do not depend on
    // git's configured default branch.
    sandbox.Git(seed, {"branch", "-M", "main"});
    for (const char* branch : {"feature", "behind", "diverged", "same"}) {
      // Each branch starts at main, not at the branch made before it, so none of them contains
      // another's commits.
      sandbox.Git(seed, {"checkout", "-q", "-b", branch, "main"});
      Commit(sandbox, seed, std::string(branch) + ".txt");
      // With its second commit, origin/behind~1 is the commit of behind.txt and origin/behind~2 is
      // main's tip. Later tests count on both.
      if (std::string(branch) == "behind") Commit(sandbox, seed, "behind-2.txt");
    }
    sandbox.Git(seed, {"checkout", "-q", "-b", "fork-work", "main"});
    Commit(sandbox, seed, "fork.txt");
    built_->fork_sha = Trim(sandbox.Git(seed, {"rev-parse", "HEAD"}));
    // A clone takes its default branch from the HEAD of the repository it copies. Without this
    // checkout origin's default would be fork-work, which is deleted below.
    sandbox.Git(seed, {"checkout", "-q", "main"});
    const fs::path origin = sandbox.root() / "origin.git";
    sandbox.Git(sandbox.root(), {"clone", "-q", "--bare", seed.string(), origin.string()});
    // Once fork-work is gone, this ref alone keeps the fork commit reachable in origin. A plain
    // clone fetches branches and tags, so the clone has neither the ref nor the commit until
    // something asks for the pull request head.
    sandbox.Git(origin, {"update-ref", "refs/pull/7/head", built_->fork_sha});
    sandbox.Git(origin, {"branch", "-D", "fork-work"});
    const fs::path clone = sandbox.root() / "clone";
    sandbox.Git(sandbox.root(), {"clone", "-q", "file://" + origin.string(), clone.string()});
    Identify(sandbox, clone);
    // One commit short of origin's two, so the branch can be fast-forwarded.
    sandbox.Git(clone, {"branch", "behind", "origin/behind~1"});
    sandbox.Git(clone, {"branch", "same", "origin/same"});
    // The branch starts at main's commit and gains mine.txt, while origin's gained diverged.txt.
    // Each side then has one commit the other lacks, which rules out a fast-forward.
    sandbox.Git(clone, {"checkout", "-q", "-b", "diverged", "origin/diverged~1"});
    Commit(sandbox, clone, "mine.txt");
    // Leaves main checked out in the clone's main worktree, which the detached cases need, and
    // frees diverged, so that its own history and not a checkout decides its case.
    sandbox.Git(clone, {"checkout", "-q", "main"});
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }

  void SetUp() override {
    // Links are copied as links, so nothing in the copy is a followed duplicate of a link's
    // target.
    fs::copy(built_->sandbox.root(), sandbox_.root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fork_sha_ = built_->fork_sha;
    origin_ = sandbox_.root() / "origin.git";
    clone_ = sandbox_.root() / "clone";
    // The copied configuration still holds the absolute path of the suite's origin. Without this
    // line the tests would fetch from that shared repository instead of from the copy that
    // OriginSha reads.
    sandbox_.Git(clone_, {"remote", "set-url", "origin", "file://" + origin_.string()});
  }
  static void Identify(const testing_support::GitSandbox& sandbox, const fs::path& repo) {
    sandbox.Git(repo, {"config", "user.email", "t@example.com"});
    sandbox.Git(repo, {"config", "user.name", "t"});
  }
  static void Commit(const testing_support::GitSandbox& sandbox, const fs::path& repo, const std::string& file) {
    sandbox.WriteFile(repo / file, file);
    sandbox.Git(repo, {"add", file});
    sandbox.Git(repo, {"commit", "-q", "-m", file});
  }
  void Commit(const fs::path& repo, const std::string& file) { Commit(sandbox_, repo, file); }
  // Reads this test's bare origin, where a plain name such as "behind" is the branch as origin has
  // it.
  std::string OriginSha(const std::string& ref) { return Trim(sandbox_.Git(origin_, {"rev-parse", ref})); }
  // Reads the clone, where a plain name finds the local branch before a remote-tracking one. Write
  // "origin/behind" to get the latter.
  std::string LocalSha(const std::string& ref) { return Trim(sandbox_.Git(clone_, {"rev-parse", ref})); }
  Result<HandoffResolution> Resolve(const HandoffTarget& target) {
    return *AwaitInTest(io_, worktrees_.manager.handoff_starts().ResolveHandoffStartAsync(clone_.string(), target, {}));
  }
  Result<std::optional<HandoffStart>> ResolveLocal(const HandoffTarget& target) {
    return *AwaitInTest(io_, worktrees_.manager.handoff_starts().ResolveLocalHandoffStartAsync(clone_.string(), target, {}));
  }

  static inline Repositories* built_ = nullptr;
  testing_support::GitSandbox sandbox_;
  boost::asio::io_context io_;
  testing_support::RealWorktreeManager worktrees_;
  fs::path origin_;
  fs::path clone_;
  std::string fork_sha_;
};

// The expected starts are computed before the first resolution, and the cases then share one
// clone. The comparison covers the whole start, including the local branch's sha, which is
// std::nullopt where no local branch took part.
TEST_F(HandoffStartTest, OnlineStartsFollowWhatOriginAndTheLocalBranchHold) {
  using S = HandoffSource;
  using C = HandoffCheckout;
  using R = HandoffDetachReason;
  struct Case {
    const char* name;
    HandoffTarget target;
    HandoffStart expected;
  };
  // Local main is at origin's tip just as same is, yet it is expected detached: being checked out
  // elsewhere outweighs being up to date. Both a branch that origin lacks and a target without a
  // branch fall back to origin's main with kBranchAbsent. The number 7 counts only when the fork
  // flag is set; with the flag, the sha comes from the pull request and the branch name is merely
  // carried along.
  const Case cases[] = {
      {"no local branch", {"feature", std::nullopt, false},
       {S::kBranch, C::kCreateBranch, OriginSha("feature"), "feature", R::kNone, std::nullopt}},
      {"checked out in the main worktree", {"main", std::nullopt, false},
       {S::kBranch, C::kDetached, OriginSha("main"), "main", R::kCheckedOutElsewhere, LocalSha("main")}},
      {"local branch behind origin", {"behind", std::nullopt, false},
       {S::kBranch, C::kFastForwardBranch, OriginSha("behind"), "behind", R::kNone, LocalSha("behind")}},
      {"local branch with its own commits", {"diverged", std::nullopt, false},
       {S::kBranch, C::kDetached, OriginSha("diverged"), "diverged", R::kLocalBranchDiverged, LocalSha("diverged")}},
      {"local branch at origin's tip", {"same", std::nullopt, false},
       {S::kBranch, C::kCheckoutBranch, OriginSha("same"), "same", R::kNone, LocalSha("same")}},
      {"origin lacks the branch", {"gone", std::nullopt, false},
       {S::kDefaultBranch, C::kDetached, OriginSha("main"), "main", R::kBranchAbsent, std::nullopt}},
      {"no branch at all", {std::nullopt, std::nullopt, false},
       {S::kDefaultBranch, C::kDetached, OriginSha("main"), "main", R::kBranchAbsent, std::nullopt}},
      {"a pull request number without a fork is ignored", {"feature", 7, false},
       {S::kBranch, C::kCreateBranch, OriginSha("feature"), "feature", R::kNone, std::nullopt}},
      {"a fork head", {"their-branch", 7, true},
       {S::kForkPullRequest, C::kDetached, fork_sha_, "their-branch", R::kForkHead, std::nullopt}},
  };
  for (const Case& c : cases) {
    Result<HandoffResolution> resolved = Resolve(c.target);
    // The streamed text is evaluated only on failure, so error() is not read from a result that
    // holds a value.
    ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().message;
    EXPECT_EQ(resolved->fetch_error, std::nullopt) << c.name;
    EXPECT_EQ(resolved->start, c.expected) << c.name;
  }
  // The last case stored the fork head under this ref in the clone. ResolveLocal depends on such a
  // fetch to find a fork start later.
  EXPECT_EQ(LocalSha("refs/drav/handoff/pull-7"), fork_sha_);
  EXPECT_EQ(LocalSha("refs/remotes/origin/feature"), OriginSha("feature"));
}

// The local lookup answers an empty optional, not an error, when the clone lacks what was asked
// for. It does not fall back to main although the clone has origin/main.
TEST_F(HandoffStartTest, LocalOnlyUsesWhatTheRepositoryHoldsAndNeverTheDefaultBranch) {
  struct Case {
    const char* name;
    HandoffTarget target;
    bool found;
  };
  // Before any online resolution the fork ref is missing.
  const Case cases[] = {
      {"a remote-tracking branch", {"behind", std::nullopt, false}, true},
      {"origin lacks the branch", {"gone", std::nullopt, false}, false},
      {"no branch", {std::nullopt, std::nullopt, false}, false},
      {"a fork head not fetched yet", {"x", 7, true}, false},
  };
  for (const Case& c : cases) {
    Result<std::optional<HandoffStart>> local = ResolveLocal(c.target);
    ASSERT_TRUE(local) << c.name << ": " << local.error().message;
    EXPECT_EQ(local->has_value(), c.found) << c.name;
  }
  Result<std::optional<HandoffStart>> behind = ResolveLocal({"behind", std::nullopt, false});
  ASSERT_TRUE(behind && *behind);
  EXPECT_EQ((*behind)->checkout, HandoffCheckout::kFastForwardBranch);
  // The online resolution fetches the pull request head, so the same target that was not found in
  // the loop above is found by the next call. The branch name "x" exists nowhere; the number is
  // what finds the commit.
  ASSERT_TRUE(Resolve({"x", 7, true}));
  Result<std::optional<HandoffStart>> fork = ResolveLocal({"x", 7, true});
  ASSERT_TRUE(fork && *fork);
  EXPECT_EQ((*fork)->sha, fork_sha_);
  EXPECT_EQ((*fork)->detach_reason, HandoffDetachReason::kForkHead);
}

// The two outcomes differ in shape. A refused target is a failed Result, while an unreachable
// origin is a successful one with no start and a non-empty fetch_error. Callers must therefore
// look at the start even after success.
TEST_F(HandoffStartTest, RefusedTargetsAndUnreachableOriginsAreToldApart) {
  struct Case {
    HandoffTarget target;
    const char* message;
  };
  const Case cases[] = {
      {{"b", std::nullopt, true}, "invalid_handoff_target: a fork head needs its pull request number"},
      {{"a..b", std::nullopt, false}, "invalid_base_ref: a..b"},
  };
  for (const Case& c : cases) {
    Result<HandoffResolution> online = Resolve(c.target);
    ASSERT_FALSE(online) << c.message;
    EXPECT_EQ(online.error().message, c.message);
    // The last two checks of this kind, below the loop, show that the error's reason decides and
    // not its text: any kArgument error counts as a refusal.
    EXPECT_TRUE(IsHandoffTargetRefusal(online.error()));
    Result<std::optional<HandoffStart>> local = ResolveLocal(c.target);
    ASSERT_FALSE(local) << c.message;
    EXPECT_EQ(local.error().message, c.message);
  }
  EXPECT_TRUE(IsHandoffTargetRefusal(Error::Make(ErrorReason::kArgument, "anything")));
  EXPECT_FALSE(IsHandoffTargetRefusal(Error::Make(ErrorReason::kInvalidOperation, "git fetch failed")));

  // From here on fetches fail. The feature target matters most: the clone still has origin/feature
  // from the time it was made, yet the online resolution must not answer with that possibly stale
  // ref.
  sandbox_.Git(clone_, {"remote", "set-url", "origin", "file://" + (sandbox_.root() / "missing.git").string()});
  for (const HandoffTarget& target : {HandoffTarget{"feature", std::nullopt, false},
                                      HandoffTarget{std::nullopt, std::nullopt, false},
                                      HandoffTarget{"x", 7, true}}) {
    Result<HandoffResolution> unreachable = Resolve(target);
    ASSERT_TRUE(unreachable) << unreachable.error().message;
    EXPECT_EQ(unreachable->start, std::nullopt);
    ASSERT_TRUE(unreachable->fetch_error);
    EXPECT_FALSE(unreachable->fetch_error->empty());
  }
}

TEST_F(HandoffStartTest, WorktreesAreMadeAtTheStartAndNowhereElse) {
  struct Case {
    const char* name;
    HandoffTarget target;
    const char* branch;  // of the worktree; "" when detached
    bool owns_branch;
  };
  // Each case uses a different branch because the worktrees pile up in one clone, and git refuses
  // to check out a branch in two worktrees. Only the branch that the handoff itself created is
  // owned; same and behind existed before and stay the user's.
  const Case cases[] = {
      {"a new branch", {"feature", std::nullopt, false}, "feature", true},
      {"an existing branch at origin's tip", {"same", std::nullopt, false}, "same", false},
      {"a branch moved forward", {"behind", std::nullopt, false}, "behind", false},
      {"detached beside the checked-out branch", {"main", std::nullopt, false}, "", false},
  };
  for (const Case& c : cases) {
    Result<HandoffResolution> resolved = Resolve(c.target);
    ASSERT_TRUE(resolved && resolved->start) << c.name;
    // Read before the creation, so the later comparison shows that making the worktree did not
    // move main, even when the start is on main.
    const std::string main_before = LocalSha("refs/heads/main");
    Result<WorktreeInfo> made = *AwaitInTest(
        io_, worktrees_.manager.CreateHandoffAsync(clone_.string(), *resolved->start, std::nullopt, {}));
    ASSERT_TRUE(made) << c.name << ": " << made.error().message;
    EXPECT_EQ(made->branch, c.branch) << c.name;
    EXPECT_EQ(made->owns_branch, c.owns_branch) << c.name;
    EXPECT_EQ(Trim(sandbox_.Git(made->path, {"rev-parse", "HEAD"})), resolved->start->sha) << c.name;
    EXPECT_EQ(LocalSha(*made->fetched_ref), resolved->start->sha) << c.name;
    EXPECT_EQ(LocalSha("refs/heads/main"), main_before) << c.name;
    const std::string remote_key = "branch." + std::string(c.branch) + ".remote";
    // Only a created branch has its upstream checked: for feature, branch.feature.remote is origin
    // and branch.feature.merge is refs/heads/feature.
    if (c.owns_branch) {
      EXPECT_EQ(Trim(sandbox_.Git(clone_, {"config", remote_key})), "origin") << c.name;
      EXPECT_EQ(Trim(sandbox_.Git(clone_, {"config", "branch." + std::string(c.branch) + ".merge"})),
                "refs/heads/" + std::string(c.branch));
    }
  }
  // The fast-forward moves the clone's real branch by one commit, from origin/behind~1 to
  // origin/behind, and not just the worktree's HEAD.
  EXPECT_EQ(LocalSha("refs/heads/behind"), OriginSha("behind"));
}

// Covers the gap between resolving and creating. The start carries the local branch's state at the
// probe, and a creation that finds another state must refuse rather than overwrite it.
TEST_F(HandoffStartTest, ABranchThatMovedSinceTheProbeRefusesAndLeavesNothing) {
  struct Case {
    const char* name;
    HandoffTarget target;
    std::function<std::string()> move;  // answers the expected message
  };
  const Case cases[] = {
      {"moved behind", {"behind", std::nullopt, false},
       [&] {
         // The probe saw behind at origin/behind~1; this forces it back to main's tip. The message
         // names the new position first, read after the move, and then the probed one.
         sandbox_.Git(clone_, {"branch", "-f", "behind", "origin/behind~2"});
         return "handoff_start_changed: behind is at " + LocalSha("refs/heads/behind") + ", not " +
                OriginSha("behind~1");
       }},
      {"appeared since", {"feature", std::nullopt, false},
       [&] {
         // The new branch sits on the very commit the start asks for, and is still refused: the
         // probe saw no branch, which the message renders as "nothing".
         sandbox_.Git(clone_, {"branch", "feature", "origin/feature"});
         return "handoff_start_changed: feature is at " + OriginSha("feature") + ", not nothing";
       }},
      {"checked out meanwhile", {"same", std::nullopt, false},
       [&] {
         // Here the branch's sha does not change. The refusal comes from the checkout state alone.
         sandbox_.Git(clone_, {"worktree", "add", "-q", (sandbox_.root() / "elsewhere").string(), "same"});
         return std::string("handoff_start_changed: same is checked out in another worktree");
       }},
  };
  for (const Case& c : cases) {
    Result<HandoffResolution> resolved = Resolve(c.target);
    ASSERT_TRUE(resolved && resolved->start) << c.name;
    // Must run between the resolution and the creation. Any earlier, the probe would already see
    // the change and there would be nothing to refuse.
    const std::string expected = c.move();
    Result<WorktreeInfo> made = *AwaitInTest(
        io_, worktrees_.manager.CreateHandoffAsync(clone_.string(), *resolved->start, "handoff-race", {}));
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().message, expected) << c.name;
    // The cases share the name handoff-race, so a directory left by one would also stand in the
    // way of the next.
    EXPECT_FALSE(fs::exists(clone_ / ".brindaval/worktrees/handoff-race")) << c.name;
    EXPECT_EQ(sandbox_.Git(clone_, {"for-each-ref", "refs/drav/review/"}), "") << c.name;
  }
}

// The check may answer kComplete only when each session commit is reachable from the start,
// nothing was reverted, the list fits the limit and no unpushed work is possible. Other doubts
// give kUnconfirmed, and ids it cannot find give kPartlyMissing.
TEST_F(HandoffStartTest, TheWorkCheckNeverCallsPossiblyUnpushedWorkComplete) {
  const std::string start = LocalSha("origin/behind");
  const std::string reached = LocalSha("origin/behind~1");
  sandbox_.Git(clone_, {"checkout", "-q", "-b", "reverting", "origin/main"});
  Commit(clone_, "undone.txt");
  const std::string undone = LocalSha("HEAD");
  // The tip now contains the undone commit as an ancestor while its content is gone, so
  // reachability alone would wrongly call the work complete.
  sandbox_.Git(clone_, {"revert", "--no-edit", undone});
  const std::string reverting_tip = LocalSha("HEAD");
  // Each id the check examines costs two git runs: the limit cases use a
  // small limit, the others one no case reaches.
  constexpr int32_t kRoomy = 200;
  using H = HandoffCompleteness;
  struct Case {
    const char* name;
    std::string start;
    std::optional<std::vector<std::string>> commits;
    bool unpushed;
    H completeness;
    std::vector<std::string> missing;
    int32_t limit = kRoomy;
  };
  // The same commit in capital letters. Git would resolve it, but the check is expected to report
  // it as missing.
  std::string upper = reached;
  // std::toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Missing ids come back in the given order and spelling. The limit counts entries, not distinct
  // commits: two copies of one id fit a limit of 2, three do not. In the last case the third id
  // would be reported missing if it were examined, so the empty list shows that it was not.
  const Case cases[] = {
      {"no session commits", start, std::nullopt, false, H::kUnconfirmed, {}},
      {"all reachable", start, std::vector<std::string>{reached}, false, H::kComplete, {}},
      {"all reachable, unpushed work possible", start, std::vector<std::string>{reached}, true, H::kUnconfirmed, {}},
      {"abbreviated and upper case ids",
       start,
       std::vector<std::string>{reached.substr(0, 12), upper},
       false,
       H::kPartlyMissing,
       {reached.substr(0, 12), upper}},
      {"a commit the start lacks",
       LocalSha("origin/main"),
       std::vector<std::string>{reached},
       false,
       H::kPartlyMissing,
       {reached}},
      {"a reverted commit", reverting_tip, std::vector<std::string>{undone}, false, H::kUnconfirmed, {}},
      {"as many ids as the limit", start, std::vector<std::string>(2, reached), false, H::kComplete, {}, 2},
      {"more ids than the limit", start, std::vector<std::string>(3, reached), false, H::kUnconfirmed, {}, 2},
      {"a missing id past the limit is never examined",
       start,
       std::vector<std::string>{reached, reached, upper},
       false,
       H::kUnconfirmed,
       {},
       2},
  };
  for (const Case& c : cases) {
    Result<HandoffWork> work =
        *AwaitInTest(io_, worktrees_.manager.handoff_starts().CheckHandoffWorkAsync(clone_.string(), c.start, c.commits,
                                                                                    c.unpushed, c.limit, false, {}));
    ASSERT_TRUE(work) << c.name << ": " << work.error().message;
    EXPECT_EQ(work->completeness, c.completeness) << c.name;
    EXPECT_EQ(work->missing_commits, c.missing) << c.name;
  }
}

}  // namespace
}  // namespace drav
