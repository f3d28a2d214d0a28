/*
 * Tests how agent worktrees are named, created and cleaned up after a failure. The first tests
 * feed fixed input to the rules for names, path keys, filter drivers and links. The fixture's
 * tests then drive a real worktree manager over git repositories in a sandbox, running each
 * asynchronous call to its end on io_. A repository with commits yields a detached worktree under
 * .brindaval/worktrees, while a directory without any yields a separate repository copied from its
 * files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <set>

#include "core/fs/path_text.h"
#include "daemon/worktrees/daemon_written_files.h"
#include "daemon/worktrees/standalone_snapshot_copy.h"
#include "daemon/worktrees/worktree_manager.h"
#include "daemon/worktrees/worktree_names.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/worktrees/worktree_test_support.h"
#include "tests/support/captured_log.h"
#include "tests/support/git_sandbox.h"
#include "daemon/worktrees/worktree_hardening.h"
#include "daemon/worktrees/worktree_layout.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::AwaitInTest;

// Replays the given draws in order, so a test can state which words are picked. Once they run out
// each draw is 0, the first word of a list.
class ScriptedRandom final : public INameRandom {
 public:
  explicit ScriptedRandom(std::deque<uint32_t> draws) : draws_(std::move(draws)) {}
  uint32_t Below(uint32_t bound) override {
    const uint32_t value = draws_.empty() ? 0 : draws_.front();
    if (!draws_.empty()) draws_.pop_front();
    // The remainder keeps a draw within the range asked for; bound must not be 0.
    return value % bound;
  }

 private:
  std::deque<uint32_t> draws_;
};

// Answers from a fixed set and counts the questions, which tells a test how many names were tried.
class TakenSet final : public INameTaken {
 public:
  explicit TakenSet(std::set<std::string> taken, bool all_plain = false)
      : taken_(std::move(taken)), all_plain_(all_plain) {}
  bool IsTaken(const std::string& name) override {
    ++asked;
    // A plain name such as big-ant has one hyphen, and a name with a hex suffix has two. This
    // makes the plain names taken without listing them.
    if (all_plain_ && std::count(name.begin(), name.end(), '-') == 1) return true;
    return taken_.contains(name);
  }
  int asked = 0;

 private:
  std::set<std::string> taken_;
  bool all_plain_;
};

TEST(WorktreeNamesTest, PlainNamesFirstThenFourHexDigitsForever) {
  // Each name uses two draws, the adjective first and then the noun; 0 and 0 give big-ant.
  ScriptedRandom first({0, 0});
  TakenSet none({});
  EXPECT_EQ(WorktreeNames::PickFree(none, &first), "big-ant");

  // Every plain name taken: 32 plain tries, then adjective-noun-hhhh.
  std::deque<uint32_t> draws(64, 1);
  // The 64 draws of 1 are used up by 32 plain tries. Then 69 picks zippy, 83 picks wolf, and 0x0a
  // becomes the suffix 000a, padded to four digits.
  draws.insert(draws.end(), {69, 83, 0x0a});
  ScriptedRandom scripted(draws);
  TakenSet plain({}, true);
  EXPECT_EQ(WorktreeNames::PickFree(plain, &scripted), "zippy-wolf-000a");
  // The 32 plain tries and the one with a suffix, which was free at once.
  EXPECT_EQ(plain.asked, 33);

  TakenSet taken({"blue-apple"});
  // Draws 1 and 1 give blue-apple, which is taken, so the next pair is used and gives bold-ball.
  ScriptedRandom again({1, 1, 2, 2});
  EXPECT_EQ(WorktreeNames::PickFree(taken, &again), "bold-ball");
}

TEST(WorktreeLayoutTest, PathKeysFollowLinksAtMostSixtyFourTimesAndLoopsAreNoLinks) {
  testing_support::GitSandbox sandbox;
  const fs::path real = sandbox.root() / "real";
  fs::create_directories(real / "inner");
  fs::create_directory_symlink(real, sandbox.root() / "via");
  // The link is replaced by its target and the trailing slash dropped, so both spellings give one
  // key.
  EXPECT_EQ(NormalizePathKey((sandbox.root() / "via" / "inner/").string()), (real / "inner").string());
  // The two links point at each other. Following them never reaches a directory, so the path below
  // is kept as written.
  fs::create_symlink(sandbox.root() / "loop-b", sandbox.root() / "loop-a");
  fs::create_symlink(sandbox.root() / "loop-a", sandbox.root() / "loop-b");
  EXPECT_EQ(NormalizePathKey((sandbox.root() / "loop-a" / "x").string()),
            (sandbox.root() / "loop-a" / "x").string());
  EXPECT_EQ(NormalizePathKey("/"), "/");
  // Trailing slashes must not count, or one worktree would get two state directories.
  EXPECT_EQ(VendorStateRootFor("/w/a//"), VendorStateRootFor("/w/a"));
  EXPECT_EQ(VendorStateRootFor("/w/a"), "/w/a.vendor-state");
}

TEST(WorktreeHardeningTest, EveryConfiguredDriverIsNeutralised) {
  struct Case {
    const char* name;
    // Key names, each ended by a NUL. The s suffix on the literals keeps those NULs, where a plain
    // C string would stop at the first.
    std::string listing;
    std::vector<std::string> drivers;  // whose four overrides are expected, in order
    bool refused = false;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"one smudge driver", "core.bare\0filter.evil.smudge\0filter.evil.required\0"s, {"evil"}},
      {"only the required key names no driver", "filter.quiet.required\0"s, {}},
      {"a dotted driver keeps its whole name", "filter.a.b.clean\0filter.z.process\0"s, {"a.b", "z"}},
      {"two-part keys are not drivers", "filter.clean\0"s, {}},
      {"a name that is not UTF-8", "filter.\xEF\xBF\xBD.clean\0"s, {}, true},
  };
  for (const Case& c : cases) {
    Result<std::vector<GitConfigOverride>> overrides = FilterOverridesFromListing("/r", c.listing);
    if (c.refused) {
      // The bytes in this case are U+FFFD, the character that replaces undecodable input. The real
      // name can then no longer be told, so no override could address it and the whole listing is
      // refused.
      ASSERT_FALSE(overrides) << c.name;
      EXPECT_NE(overrides.error().message.find("Refusing to build a worktree for '/r': git filter drivers could not "
                                               "be contained. A filter driver name is not valid UTF-8"),
                std::string::npos)
          << c.name;
      continue;
    }
    ASSERT_TRUE(overrides) << c.name;
    std::vector<GitConfigOverride> expected;
    for (const std::string& d : c.drivers) {
      // An empty command makes git skip the filter, and required set to false keeps git from
      // failing because of that. The order counts, as whole lists are compared. For
      // filter.a.b.clean the name is what lies between the first and the last dot, a.b.
      expected.push_back({"filter." + d + ".clean", ""});
      expected.push_back({"filter." + d + ".smudge", ""});
      expected.push_back({"filter." + d + ".process", ""});
      expected.push_back({"filter." + d + ".required", "false"});
    }
    EXPECT_EQ(*overrides, expected) << c.name;
  }
}

TEST(StandaloneSnapshotCopyTest, OnlyLinksThatNeverClimbOutAreAdmissible) {
  struct Case {
    const char* directory;
    const char* target;
    bool admissible;
  };
  // The target is followed from the link's directory. From a/b, ../../x ends at the root of the
  // copy and is allowed; from a, the same target climbs one level too far. Backslashes count as
  // separators as well. A path that leaves and comes back through ../repo is refused too, and so
  // are absolute, drive-letter and empty targets.
  const Case cases[] = {
      {"docs", "release", true},      {"a/b", "../../x", true},     {"a", "../../x", false},
      {"", "/etc/passwd", false},     {"", "C:x", false},           {"a/b", "..\\..\\..\\x", false},
      {"a", "..\\..\\x", false},      {"a/b", "../../../repo/x", false}, {"", "", false},
      {"", "./here", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StandaloneSnapshotCopy::IsAdmissibleLinkTarget(c.directory, c.target), c.admissible)
        << c.directory << " -> " << c.target;
  }
}

// Gives each test a fresh repository and an empty trap directory. A file that turns up in the trap
// shows that a command from the repository was run.
class WorktreeCreationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = sandbox_.InitRepo("repo");
    trap_ = sandbox_.root() / "trap";
    fs::create_directories(trap_);
  }

  Result<WorktreeInfo> Create(const fs::path& repo, std::optional<std::string> base_ref = {}) {
    // Blocks until the coroutine is done, so a test can look at the disk right afterwards.
    return *AwaitInTest(io_, worktrees_.manager.CreateAsync(repo.string(), std::nullopt, std::move(base_ref)));
  }
  std::string Git(const fs::path& where, std::vector<std::string> args) { return sandbox_.Git(where, args); }
  std::string Head(const fs::path& where) {
    std::string head = Git(where, {"rev-parse", "HEAD"});
    head.pop_back();
    return head;
  }
  // A branch with a filter driver whose smudge command would leave a file
  // behind, a post-checkout hook, and committed MCP configuration.
  void ArmRepository() {
    sandbox_.WriteFile(repo_ / ".gitattributes", "* filter=evil\n");
    sandbox_.WriteFile(repo_ / ".mcp.json", "{\"mcpServers\":{}}\n");
    sandbox_.WriteFile(repo_ / ".cursor-real/mcp.json", "{}\n");
    // The directory itself is a link, so .cursor/mcp.json is reached only through it.
    fs::create_directory_symlink(".cursor-real", repo_ / ".cursor");
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "armed"});
    // The driver and the hook are set up after the commit, so nothing in this method runs them.
    // Only a later checkout could leave a file in the trap.
    Git(repo_, {"config", "filter.evil.smudge", "touch " + (trap_ / "pwned").string()});
    Git(repo_, {"config", "filter.evil.clean", "cat"});
    sandbox_.WriteFile(repo_ / ".git/hooks/post-checkout", "#!/bin/sh\ntouch " + (trap_ / "hook").string() + "\n");
    // Git ignores a hook that is not executable, and the test would then prove nothing.
    fs::permissions(repo_ / ".git/hooks/post-checkout", fs::perms::owner_all);
  }

  testing_support::GitSandbox sandbox_;
  boost::asio::io_context io_;
  testing_support::RealWorktreeManager worktrees_;
  fs::path repo_;
  fs::path trap_;
};

TEST_F(WorktreeCreationTest, ANewWorktreeRunsNoBranchCodeAndCarriesNoVendorMcpConfig) {
  ArmRepository();
  // Must be set up before the worktree is created, because the log lines checked below are written
  // during that call.
  testing_support::CapturedLog log;
  Result<WorktreeInfo> made = Create(repo_);
  ASSERT_TRUE(made) << made.error().message;
  const fs::path path = made->path;
  EXPECT_EQ(path.parent_path(), repo_ / ".brindaval" / "worktrees");
  EXPECT_EQ(*made, WorktreeInfo::Detached(path.string(), repo_.string()));
  EXPECT_FALSE(fs::exists(trap_ / "pwned"));
  EXPECT_FALSE(fs::exists(trap_ / "hook"));
  EXPECT_TRUE(fs::exists(path / "README"));
  // symlink_status does not follow links, so a dangling link left behind would be noticed as well.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path / ".mcp.json")));
  // The committed link goes as a link; its target's file stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path / ".cursor")));
  EXPECT_TRUE(fs::exists(path / ".cursor-real/mcp.json"));
  EXPECT_EQ(Git(path, {"status", "--porcelain"}), "");
  // An empty answer means a detached head, so the worktree holds no branch.
  EXPECT_EQ(Git(path, {"branch", "--show-current"}), "");
  // The tag S marks an entry as skip-worktree. That is why the status above is empty although the
  // committed file is missing.
  EXPECT_NE(Git(path, {"ls-files", "-t"}).find("S .mcp.json"), std::string::npos);
  const std::string exclude = sandbox_.ReadFile(repo_ / ".git/info/exclude");
  // Equal first and last positions mean that the line does not occur twice. They would also be
  // equal if it were missing, so the next check is needed to show that it is there.
  EXPECT_EQ(exclude.find("/.brindaval/worktrees/"), exclude.rfind("/.brindaval/worktrees/"));
  EXPECT_NE(exclude.find("/.brindaval/worktrees/\n"), std::string::npos);
  const std::string baseline =
      sandbox_.ReadFile(repo_ / ".git/worktrees" / path.filename() / "drav-daemon-files");
  EXPECT_EQ(std::count(baseline.begin(), baseline.end(), '\n'), 11);
  EXPECT_NE(baseline.find(".mcp.json\t-\n"), std::string::npos);
  EXPECT_TRUE(log.Contains("Disabled git filter drivers for agent worktree creation from"));
  EXPECT_TRUE(log.Contains(": evil. A branch's .gitattributes"));
  EXPECT_TRUE(log.Contains(": .mcp.json, .cursor/mcp.json. These declare commands"));

  // A second worktree gets another name; the exclude line stays single.
  Result<WorktreeInfo> second = Create(repo_);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(second->path, made->path);
  const std::string again = sandbox_.ReadFile(repo_ / ".git/info/exclude");
  EXPECT_EQ(again.find("/.brindaval/worktrees/"), again.rfind("/.brindaval/worktrees/"));
}

TEST_F(WorktreeCreationTest, BaseRefsResolveLocallyFirstThenFromOrigin) {
  const fs::path origin = sandbox_.InitRepo("origin");
  // The commit on this branch exists only in origin, so finding it from repo_ needs a fetch.
  Git(origin, {"checkout", "-q", "-b", "feature"});
  sandbox_.WriteFile(origin / "feature.txt", "f\n");
  Git(origin, {"add", "-A"});
  Git(origin, {"commit", "-q", "-m", "feature"});
  const std::string feature = Head(origin);
  // A plain fetch brings only branches and the tags that go with them, so this ref has to be asked
  // for by name.
  Git(origin, {"update-ref", "refs/pull/7/head", feature});
  Git(repo_, {"remote", "add", "origin", origin.string()});
  Git(repo_, {"branch", "local-one"});
  const std::string local = Head(repo_);

  struct Case {
    const char* name;
    std::string base_ref;
    std::string expected_head;
    // Whether a review ref is expected to be kept for the worktree.
    bool fetched_ref;
  };
  // The order matters: the abbreviation comes before the pull request, whose fetch would bring the
  // same commit into repo_ and leave nothing to look up in origin.
  const Case cases[] = {
      {"local branch", "local-one", local, false},
      {"local commit", local.substr(0, 12), local, false},
      {"abbreviation only origin has", feature.substr(0, 10), feature, false},
      {"pull request head", "refs/pull/7/head", feature, true},
  };
  for (const Case& c : cases) {
    Result<WorktreeInfo> made = Create(repo_, c.base_ref);
    ASSERT_TRUE(made) << c.name << ": " << made.error().message;
    EXPECT_EQ(Head(made->path), c.expected_head) << c.name;
    if (c.fetched_ref) {
      // The ref carries the name of the worktree's directory, which ties the two together.
      const std::string ref = "refs/drav/review/" + std::string(fs::path(made->path).filename());
      EXPECT_EQ(made->fetched_ref, ref) << c.name;
      EXPECT_EQ(Head(made->path), Git(repo_, {"rev-parse", ref}).substr(0, 40));
    } else {
      EXPECT_FALSE(made->fetched_ref) << c.name;
    }
  }

  // Git would read a leading dash as an option, so such a base is refused by name.
  Result<WorktreeInfo> refused = Create(repo_, "-upload-pack=touch");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid_base_ref: -upload-pack=touch");
  Result<WorktreeInfo> missing = Create(repo_, "no-such-branch");
  ASSERT_FALSE(missing);
  // With no match here or in origin, the error names the fetch that was tried.
  EXPECT_NE(missing.error().message.find("git fetch origin"), std::string::npos) << missing.error().message;
}

TEST_F(WorktreeCreationTest, AFailedPopulationRemovesTheWorktreeAndReportsItsOwnFailure) {
  // A driver name git accepts but no override can express.
  Git(repo_, {"config", "filter.\xff.clean", "cat"});
  Result<WorktreeInfo> made = Create(repo_);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message.find("git filter drivers could not be contained"), std::string::npos)
      << made.error().message;
  EXPECT_TRUE(fs::is_empty(repo_ / ".brindaval" / "worktrees"));
  // The directory and git's record of it must both be gone; a record left behind would still be
  // listed here.
  EXPECT_EQ(Git(repo_, {"worktree", "list", "--porcelain"}).find(".brindaval"), std::string::npos);
}

TEST_F(WorktreeCreationTest, ADirectoryWithoutCommitsGetsAStandaloneSnapshot) {
  const fs::path plain = sandbox_.root() / "plain";
  sandbox_.WriteFile(plain / "notes.txt", "n\n");
  sandbox_.WriteFile(plain / ".mcp.json", "{}\n");
  sandbox_.WriteFile(plain / "sub/.GIT/config", "nested\n");
  sandbox_.WriteFile(plain / "docs/release", "r\n");
  fs::create_symlink("release", plain / "docs/current");
  // Points out of the tree. Such a link is left out and logged, and the snapshot still succeeds.
  fs::create_symlink("/etc/passwd", plain / "escape");
  sandbox_.WriteFile(plain / "run.sh", "");
  fs::permissions(plain / "run.sh", fs::perms::owner_all);
  testing_support::CapturedLog log;
  // No ref of this name exists, yet the call succeeds: without commits there is nothing for a base
  // to select.
  Result<WorktreeInfo> made = Create(plain, "ignored-base");
  ASSERT_TRUE(made) << made.error().message;
  const fs::path path = made->path;
  EXPECT_TRUE(made->is_standalone);
  EXPECT_TRUE(made->owns_branch);
  EXPECT_EQ(made->source_repo, plain.string());
  // The whole history is one commit, made under the daemon's name and not the user's.
  EXPECT_EQ(Git(path, {"log", "--format=%an %s"}), "drav Initial snapshot\n");
  EXPECT_EQ(Git(path, {"status", "--porcelain"}), "");
  EXPECT_TRUE(fs::exists(path / "notes.txt"));
  EXPECT_FALSE(fs::exists(path / ".mcp.json"));
  // A nested git directory is left out whatever the case of its name.
  EXPECT_FALSE(fs::exists(path / "sub/.GIT"));
  // The link stays a link with its relative target, and is not replaced by a copy of the file.
  EXPECT_EQ(fs::read_symlink(path / "docs/current"), "release");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path / "escape")));
  EXPECT_TRUE(log.Contains("Skipped link escape in standalone snapshot: target /etc/passwd"));
  EXPECT_NE(fs::status(path / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  // The snapshot did not copy itself, and its claim and marker are gone;
  // it is marked being made until an agent starts in it.
  EXPECT_FALSE(fs::exists(path / ".brindaval" / "worktrees"));
  const fs::path creating = path.string() + ".creating";
  EXPECT_TRUE(fs::exists(creating));
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    // Only the snapshot and its .creating marker may remain, so a claim file left over would fail
    // here.
    EXPECT_TRUE(entry.path() == path || entry.path() == creating) << "left behind: " << entry.path();
  }
  // The source directory itself must not be turned into a repository.
  EXPECT_FALSE(fs::exists(plain / ".git"));
}

TEST_F(WorktreeCreationTest, AClaimedStandaloneNameIsRefusedAndLeftAlone) {
  const fs::path plain = sandbox_.root() / "plain";
  sandbox_.WriteFile(plain / "a.txt", "a\n");
  const fs::path root = plain / ".brindaval" / "worktrees";
  // The claim of another creation that is using this name.
  sandbox_.WriteFile(root / ".drav-claim-busy-bee", "");
  const std::string pinned = fs::canonical(plain).string();
  auto build = [&](std::string name) {
    return *AwaitInTest(io_, worktrees_.manager.CreateStandaloneAsync(plain.string(), pinned, name, root.string(),
                                                                       (root / name).string()));
  };
  Result<WorktreeInfo> busy = build("busy-bee");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "standalone_snapshot_name_in_use: busy-bee");
  // The refused call did not make this claim, so it must not remove it.
  EXPECT_TRUE(fs::exists(root / ".drav-claim-busy-bee"));
  // Joined to the root, this name would lead to the directory above it.
  Result<WorktreeInfo> bad = build("..");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "standalone_snapshot_invalid_name: ..");
}

TEST_F(WorktreeCreationTest, NamesInUseAreNeverPickedAndRepositoriesShareOneGateThroughLinks) {
  const fs::path root = repo_ / ".brindaval" / "worktrees";
  // The review ref alone makes big-ant taken, without any directory of that name.
  Git(repo_, {"update-ref", "refs/drav/review/big-ant", Head(repo_)});
  Result<std::set<std::string>> refs = *AwaitInTest(io_, worktrees_.manager.ListFetchedRefsAsync(repo_.string()));
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, std::set<std::string>{"refs/drav/review/big-ant"});

  fs::create_directory_symlink(repo_, sandbox_.root() / "alias");
  RepositoryIdentity identity(worktrees_.git, Logger("drav.Worktrees.WorktreeManager"));
  Result<std::string> direct = *AwaitInTest(io_, ResolveGateKeyAsync(identity, repo_.string()));
  Result<std::string> linked = *AwaitInTest(io_, ResolveGateKeyAsync(identity, (sandbox_.root() / "alias").string()));
  // Both spellings must give one key, the real path of the .git directory; with two keys, work on
  // one repository could pass through two gates at once.
  ASSERT_TRUE(direct && linked);
  EXPECT_EQ(*direct, *linked);
  EXPECT_EQ(*direct, fs::canonical(repo_ / ".git").string());

  // Each kind of use takes a name: directory, claim, review ref, git's own
  // administrative directory.
  sandbox_.WriteFile(root / "big-bean" / "x", "");
  sandbox_.WriteFile(root / ".drav-claim-big-bell", "");
  fs::create_directories(repo_ / ".git/worktrees/big-bike");
  // Adjective 0 is big, and the nouns drawn are 0, 3, 4, 5 and 6. Ant is taken by the review ref,
  // bean by a directory, bell by a claim and bike by git's record, so boat is the first free one.
  ScriptedRandom draws({0, 0, 0, 3, 0, 4, 0, 5, 0, 6});
  Result<std::string> picked =
      *AwaitInTest(io_, worktrees_.manager.PickWorktreeNameAsync(repo_.string(), root.string(), &draws));
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, "big-boat");
}

}  // namespace
}  // namespace drav
