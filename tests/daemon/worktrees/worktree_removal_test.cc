/*
 * Checks when a git worktree may be deleted and when it has to stay because it holds work saved
 * nowhere else. The first tests take the record of daemon-written files on its own, against a
 * hand-built checkout; later ones create worktrees through a real manager, put them in some state
 * with git, then remove or sweep them and compare the stated reason with what is left on disk.
 * Several tests hand the manager a shell script in place of git, to move the repository mid-run,
 * drop environment settings or log calls. Stamps must be taken before a write and recorded after
 * it, since the difference decides who owns a file.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "core/base/sha256_hex.h"
#include "daemon/worktrees/daemon_written_files.h"
#include "daemon/worktrees/worktree_layout.h"
#include "daemon/worktrees/worktree_manager.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/worktrees/worktree_test_support.h"
#include "tests/support/captured_log.h"
#include "tests/support/git_sandbox.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::AwaitInTest;

// Stamps are compared as exact strings and use upper-case hex, so the digest is folded here;
// digits pass through unchanged. The cast to unsigned char keeps toupper defined for negative char
// values.
std::string UpperSha(const std::string& bytes) {
  std::string hex = Sha256Hex(bytes);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// Fakes a linked worktree without running git: the checkout has a `.git` file that points at a
// sibling directory. The baseline therefore lands in that directory, outside the checkout.
class DaemonWrittenFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    checkout_ = sandbox_.root() / "checkout";
    git_dir_ = sandbox_.root() / "admin";
    fs::create_directories(git_dir_);
    // The relative path, trailing space and newline are deliberate input: the lookup has to trim
    // the line and resolve it against the checkout, so `../admin` becomes the sandbox's `admin`.
    sandbox_.WriteFile(checkout_ / ".git", "gitdir: ../admin \n");
  }
  std::string Baseline() { return sandbox_.ReadFile(git_dir_ / "drav-daemon-files"); }
  // Returns the record for one path without its newline, or an empty string when there is none.
  // The search is a plain substring match up to the tab, so it suits paths that are not the tail
  // of another recorded path.
  std::string Line(const std::string& path) {
    const std::string text = Baseline();
    const size_t at = text.find(path + "\t");
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  }

  testing_support::GitSandbox sandbox_;
  fs::path checkout_;
  fs::path git_dir_;
};

TEST_F(DaemonWrittenFilesTest, StampsAndTheGitDirectoryOfACheckout) {
  // The comparison is on strings, so the `..` must already be collapsed in the result.
  EXPECT_EQ(DaemonWrittenFiles::GitDirOf(checkout_.string()), git_dir_.string());
  sandbox_.WriteFile(sandbox_.root() / "main/.git/HEAD", "ref: refs/heads/main\n");
  // Here `.git` is a directory, as in a main checkout, and the lookup yields nothing. Recording a
  // baseline then still reports success but writes no file, so callers need not tell the two kinds
  // of checkout apart.
  EXPECT_FALSE(DaemonWrittenFiles::GitDirOf((sandbox_.root() / "main").string()));
  EXPECT_TRUE(DaemonWrittenFiles::RecordDaemonBaseline((sandbox_.root() / "main").string(), std::nullopt));
  EXPECT_FALSE(fs::exists(sandbox_.root() / "main/.git/drav-daemon-files"));

  // The link dangles on purpose: its stamp comes from the target text, so it must be obtained
  // without following the link.
  fs::create_symlink("missing-target", checkout_ / ".mcp.json");
  // A directory sits where a file is expected. It gets the same `-` stamp as the absent
  // `.vscode/mcp.json` below.
  fs::create_directories(checkout_ / ".codex/config.toml");
  sandbox_.WriteFile(checkout_ / ".claude/settings.local.json", "{}");
  EXPECT_EQ(*DaemonWrittenFiles::ContentStamp((checkout_ / ".mcp.json").string()), "link:missing-target");
  EXPECT_EQ(*DaemonWrittenFiles::ContentStamp((checkout_ / ".codex/config.toml").string()), "-");
  EXPECT_EQ(*DaemonWrittenFiles::ContentStamp((checkout_ / ".vscode/mcp.json").string()), "-");
  EXPECT_EQ(*DaemonWrittenFiles::ContentStamp((checkout_ / ".claude/settings.local.json").string()), UpperSha("{}"));
  const StampMap stamps = DaemonWrittenFiles::StampDaemonPaths(checkout_.string());
  // The map has an entry for each daemon path whether or not it exists; just three were created
  // above, yet the size is 11.
  EXPECT_EQ(stamps.size(), 11u);
}

// Walks one settings file through successive owners. Each round follows the same order: stamp,
// write, record. The steps build on each other, because each record is judged against the baseline
// the previous round left.
TEST_F(DaemonWrittenFilesTest, TheBaselineClaimsOnlyWhatTheDaemonWroteAndAgentIsSticky) {
  const std::string settings = ".claude/settings.local.json";
  auto write = [&](const std::string& text) { sandbox_.WriteFile(checkout_ / settings, text); };
  auto before = [&]() { return DaemonWrittenFiles::StampDaemonPaths(checkout_.string()); };

  // No earlier baseline: a file that was absent before is the daemon's.
  StampMap absent = before();
  write("daemon");
  ASSERT_TRUE(DaemonWrittenFiles::RecordDaemonBaseline(checkout_.string(), absent));
  // A record is the path, a tab and the stamp of the content now on disk, not of the content
  // before the write.
  EXPECT_EQ(Line(settings), settings + "\t" + UpperSha("daemon"));
  const std::string written = Baseline();
  // One line per daemon path, so paths that are still absent are recorded as well.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 11);

  // Unchanged since the daemon's write: the new write is the daemon's too.
  StampMap unchanged = before();
  write("daemon again");
  ASSERT_TRUE(DaemonWrittenFiles::RecordDaemonBaseline(checkout_.string(), unchanged));
  EXPECT_EQ(Line(settings), settings + "\t" + UpperSha("daemon again"));

  // The agent edited it in between: it is the agent's from now on.
  write("agent edit");
  // Taken after the agent's edit and before the daemon's write, so it holds the stamp of "agent
  // edit" while the baseline holds that of "daemon again". That mismatch is what hands the file to
  // the agent.
  StampMap edited = before();
  write("daemon overwrite");
  ASSERT_TRUE(DaemonWrittenFiles::RecordDaemonBaseline(checkout_.string(), edited));
  EXPECT_EQ(Line(settings), settings + "\tagent");
  // Nothing changes on disk between this stamp and the last record, yet the `agent` mark stays: a
  // later quiet round does not win the file back.
  StampMap later = before();
  ASSERT_TRUE(DaemonWrittenFiles::RecordDaemonBaseline(checkout_.string(), later));
  EXPECT_EQ(Line(settings), settings + "\tagent");

  // Without an earlier baseline, a file that already existed is not the daemon's.
  fs::remove(git_dir_ / "drav-daemon-files");
  // With the baseline deleted, the earlier history is gone and the file's mere presence in this
  // map decides ownership.
  StampMap existing = before();
  ASSERT_TRUE(DaemonWrittenFiles::RecordDaemonBaseline(checkout_.string(), existing));
  EXPECT_EQ(Line(settings), settings + "\tagent");

  // A path named twice cannot be read.
  sandbox_.WriteFile(git_dir_ / "drav-daemon-files", ".mcp.json\t-\n.mcp.json\t-\n");
  // Reading fails as a whole even though both lines agree; a duplicate is not resolved by picking
  // one.
  EXPECT_FALSE(DaemonWrittenFiles::ReadDaemonBaseline(checkout_.string()));
}

// Covers three judgements: whether a single status entry is the daemon's doing, how many edits are
// hidden from git status, and whether two files have equal bytes.
TEST_F(DaemonWrittenFilesTest, ChangesCountAsTheDaemonsOnlyWhenTheyMatchItsRecord) {
  const fs::path source = sandbox_.root() / "source";
  WorktreeInfo worktree = WorktreeInfo::Detached(checkout_.string(), source.string());
  sandbox_.WriteFile(checkout_ / ".mcp.json", "x");
  // `.mcp.json` matches the checkout's content, so an edit to it can be claimed by its record. The
  // `copied.txt` family has no record and depends on comparison with the source repository.
  const std::optional<StampMap> baseline = StampMap{{".mcp.json", UpperSha("x")}, {"gone.txt", "-"}};
  sandbox_.WriteFile(source / "copied.txt", "same");
  sandbox_.WriteFile(checkout_ / "copied.txt", "same");
  sandbox_.WriteFile(source / "differs.txt", "one");
  sandbox_.WriteFile(checkout_ / "differs.txt", "two");
  sandbox_.WriteFile(checkout_ / "real.txt", "same");
  // On the source side this is a link, while the checkout holds a regular file of the same name.
  // Such a pair does not count as a copy.
  fs::create_symlink("real.txt", source / "linked.txt");
  sandbox_.WriteFile(checkout_ / "linked.txt", "same");
  struct Case {
    const char* code;
    const char* path;
    bool daemons;
  };
  const Case cases[] = {
      {" M", ".mcp.json", true},   {"M ", ".mcp.json", false},   {"??", ".mcp.json", true},
      {"??", "copied.txt", true},  {"??", "differs.txt", false}, {"??", "linked.txt", false},
      {" M", "copied.txt", false}, {"??", "nowhere.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DaemonWrittenFiles::IsDaemonEdit(worktree, baseline, PorcelainEntry{c.code, c.path, std::nullopt}),
              c.daemons)
        << c.code << " " << c.path;
  }

  using namespace std::string_literals;
  // NUL-separated entries, each a tag, a space and a path; `S` marks a file git skips in the
  // working tree, so its edits do not show in status. The `s` suffix keeps the embedded NULs,
  // where a plain literal converted to a string would end at the first one.
  const std::string listing = "S .mcp.json\0H README\0S .Cursor/mcp.json\0"s;
  fs::remove(checkout_ / ".mcp.json");
  // Both paths are recorded as absent, and both are absent on disk at this point, so nothing is
  // hidden. Once `.mcp.json` is back its stamp no longer equals `-`, and the count becomes 1.
  const std::optional<StampMap> stripped = StampMap{{".mcp.json", "-"}, {".cursor/mcp.json", "-"}};
  EXPECT_EQ(DaemonWrittenFiles::HiddenEdits(checkout_.string(), stripped, listing, false), 0);
  sandbox_.WriteFile(checkout_ / ".mcp.json", "back");
  EXPECT_EQ(DaemonWrittenFiles::HiddenEdits(checkout_.string(), stripped, listing, false), 1);
  sandbox_.WriteFile(checkout_ / ".Cursor/mcp.json", "{}");
  // The listing spells `.Cursor` and the baseline `.cursor`; the last argument is true for this
  // call. Both files now have content where the baseline says `-`, which gives 2.
  EXPECT_EQ(DaemonWrittenFiles::HiddenEdits(checkout_.string(), stripped, listing, true), 2);
  // Here the baseline uses the listing's own spelling and the current stamp, so `.Cursor/mcp.json`
  // drops out. `.mcp.json` has no record in this map and is the 1 that remains.
  EXPECT_EQ(DaemonWrittenFiles::HiddenEdits(checkout_.string(), StampMap{{".Cursor/mcp.json", UpperSha("{}")}}, listing,
                                            false),
            1);

  // The two files have equal size and share their first 8192 bytes, differing just in byte 8193,
  // so neither a size check nor a look at the first block can tell them apart.
  std::string block(8192, 'a');
  sandbox_.WriteFile(source / "a.bin", block + "x");
  sandbox_.WriteFile(source / "b.bin", block + "y");
  sandbox_.WriteFile(source / "e1", "");
  sandbox_.WriteFile(source / "e2", "");
  EXPECT_FALSE(*DaemonWrittenFiles::SameContent((source / "a.bin").string(), (source / "b.bin").string()));
  // Two empty files have no byte to compare and must still count as equal.
  EXPECT_TRUE(*DaemonWrittenFiles::SameContent((source / "e1").string(), (source / "e2").string()));
}

// Runs against a real repository and a real manager. The members are public because the
// table-driven tests pass lambdas a reference to this base class; protected members could not be
// reached through it from the derived test classes.
class WorktreeRemovalTest : public ::testing::Test {
 public:
  void SetUp() override { repo_ = sandbox_.InitRepo("repo"); }
  WorktreeInfo Create() {
    Result<WorktreeInfo> made = *AwaitInTest(io_, worktrees_.manager.CreateAsync(repo_.string()));
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }
  // Passing false for `check` skips the search for unsaved work, so the worktree goes with
  // whatever it holds.
  Result<WorktreeRemoval> Remove(const WorktreeInfo& worktree, bool check = true) {
    return *AwaitInTest(io_, worktrees_.manager.RemoveAsync(worktree, true, check));
  }
  std::string Git(const fs::path& where, std::vector<std::string> args) { return sandbox_.Git(where, args); }
  // The file name doubles as content and commit message, so commits of different files differ
  // without more arguments.
  void Commit(const fs::path& where, const std::string& file) {
    sandbox_.WriteFile(where / file, file);
    Git(where, {"add", file});
    Git(where, {"commit", "-q", "-m", file});
  }

  // Declared first and so destroyed last, after the manager that works inside it.
  testing_support::GitSandbox sandbox_;
  boost::asio::io_context io_;
  testing_support::RealWorktreeManager worktrees_;
  fs::path repo_;
};

// Each row puts a fresh worktree into one state and names the expected reason; no reason means
// that it must be gone.
TEST_F(WorktreeRemovalTest, UnsavedWorkKeepsTheWorktreeWithItsReason) {
  struct Case {
    const char* name;
    // The worktree is passed by mutable reference because a row that creates a branch must also
    // record it in the info that removal receives.
    std::function<void(WorktreeRemovalTest&, WorktreeInfo&)> arrange;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"clean", [](auto&, auto&) {}, std::nullopt},
      {"only the daemon's own writes",
       [](WorktreeRemovalTest& t, WorktreeInfo& w) {
         // Taken before the file exists, so the record made after the write attributes it to the
         // daemon and the change does not hold up removal.
         const StampMap before = DaemonWrittenFiles::StampDaemonPaths(w.path);
         t.sandbox_.WriteFile(fs::path(w.path) / ".claude/settings.local.json", "{}");
         ASSERT_TRUE(DaemonWrittenFiles::RecordDaemonBaseline(w.path, before));
       },
       std::nullopt},
      {"an ignored file",
       [](WorktreeRemovalTest& t, WorktreeInfo& w) {
         t.sandbox_.WriteFile(fs::path(w.path) / ".git-ignored.log", "x");
         // Git reads this exclude file from the common directory, so it applies to the linked
         // worktree too. It stays in force for later rows, none of which creates a `.log` file.
         t.sandbox_.WriteFile(t.repo_ / ".git/info/exclude", "*.log\n");
       },
       std::nullopt},
      {"one modified file",
       [](WorktreeRemovalTest& t, WorktreeInfo& w) { t.sandbox_.WriteFile(fs::path(w.path) / "README", "edit\n"); },
       "1 uncommitted change"},
      {"two changes",
       [](WorktreeRemovalTest& t, WorktreeInfo& w) {
         t.sandbox_.WriteFile(fs::path(w.path) / "README", "edit\n");
         // An untracked file counts like a modified one, hence two changes.
         t.sandbox_.WriteFile(fs::path(w.path) / "new.txt", "new\n");
       },
       "2 uncommitted changes"},
      {"a commit on the worktree's own branch",
       [](WorktreeRemovalTest& t, WorktreeInfo& w) {
         const std::string branch = "brindaval/" + fs::path(w.path).filename().string();
         t.Git(w.path, {"checkout", "-q", "-b", branch});
         t.Commit(w.path, "work.txt");
         // Removal is told about the branch through these two fields; the checkout above does not
         // update them.
         w.branch = branch;
         w.owns_branch = true;
       },
       "1 commit on no other branch or remote"},
      {"two detached commits",
       [](WorktreeRemovalTest& t, WorktreeInfo& w) {
         // No branch is created, so these commits hang on the worktree's own HEAD alone and would
         // lose their last reference with it.
         t.Commit(w.path, "a.txt");
         t.Commit(w.path, "b.txt");
       },
       "2 commits on no other branch or remote"},
      {"a commit abandoned by a hard reset",
       [](WorktreeRemovalTest& t, WorktreeInfo& w) {
         t.Commit(w.path, "lost.txt");
         // After the reset HEAD is back where it began and status is clean; the commit survives
         // just in the worktree's reflog. That is why the reason says "left behind".
         t.Git(w.path, {"reset", "-q", "--hard", "HEAD~1"});
       },
       "1 commit left behind on no branch or remote"},
  };
  for (const Case& c : cases) {
    WorktreeInfo worktree = Create();
    c.arrange(*this, worktree);
    Result<WorktreeRemoval> removed = Remove(worktree);
    ASSERT_TRUE(removed) << c.name << ": " << removed.error().message;
    EXPECT_EQ(removed->kept_because, c.kept) << c.name;
    // Ties the report to the disk: the directory exists exactly when a reason was given.
    EXPECT_EQ(fs::exists(worktree.path), c.kept.has_value()) << c.name;
    if (!c.kept) {
      // Deleting the directory is not enough; git's own registration of the worktree must be gone
      // as well.
      EXPECT_EQ(Git(repo_, {"worktree", "list"}).find(worktree.path), std::string::npos) << c.name;
    }
  }
}

// A commit on an owned branch stops blocking removal once a remote has it, and the branch is then
// deleted along with the tree. The second half shows removal without the check.
TEST_F(WorktreeRemovalTest, OwnedBranchesGoOnceSavedAndUncheckedRemovalTakesEverything) {
  const fs::path remote = sandbox_.root() / "remote.git";
  Git(sandbox_.root(), {"init", "-q", "--bare", remote.string()});
  Git(repo_, {"remote", "add", "origin", remote.string()});
  WorktreeInfo worktree = Create();
  const std::string branch = "brindaval/" + fs::path(worktree.path).filename().string();
  Git(worktree.path, {"checkout", "-q", "-b", branch});
  Commit(worktree.path, "work.txt");
  worktree.branch = branch;
  worktree.owns_branch = true;
  // The push also updates the remote-tracking ref in the repository, so the commit is reachable
  // from something other than the branch about to be deleted.
  Git(worktree.path, {"push", "-q", "origin", branch});
  Result<WorktreeRemoval> removed = Remove(worktree);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, WorktreeRemoval::Removed());
  EXPECT_EQ(Git(repo_, {"branch", "--list", branch}), "");

  WorktreeInfo dirty = Create();
  sandbox_.WriteFile(fs::path(dirty.path) / "README", "edit\n");
  // The same README edit keeps a worktree when checked; here the tree is expected to go.
  Result<WorktreeRemoval> forced = Remove(dirty, false);
  ASSERT_TRUE(forced);
  EXPECT_FALSE(forced->Kept());
  EXPECT_FALSE(fs::exists(dirty.path));
}

// The source is a plain directory without git, so the manager makes a snapshot with a repository
// of its own.
TEST_F(WorktreeRemovalTest, AStandaloneSnapshotWithWorkOfItsOwnIsKept) {
  const fs::path plain = sandbox_.root() / "plain";
  sandbox_.WriteFile(plain / "a.txt", "a\n");
  auto snapshot = [&]() {
    Result<WorktreeInfo> made = *AwaitInTest(io_, worktrees_.manager.CreateAsync(plain.string()));
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  };
  const WorktreeInfo clean = snapshot();
  EXPECT_EQ(*Remove(clean), WorktreeRemoval::Removed());
  EXPECT_FALSE(fs::exists(clean.path));

  const WorktreeInfo dirty = snapshot();
  sandbox_.WriteFile(fs::path(dirty.path) / "a.txt", "changed\n");
  // A refused removal leaves the snapshot usable, so the same one serves for the next step.
  EXPECT_EQ(Remove(dirty)->kept_because, "1 uncommitted change");
  // Committing turns the one uncommitted change into one commit. The tree is now clean, but the
  // work still exists nowhere else.
  Git(dirty.path, {"commit", "-q", "-am", "agent work"});
  EXPECT_EQ(Remove(dirty)->kept_because, "1 commit on no other branch or remote");
  EXPECT_TRUE(fs::exists(fs::path(dirty.path) / "a.txt"));
}

// A git that moves the repository away right after one of its own runs: a
// removal or a rolled-back creation then leaves everything where it is and
// says what the move left behind.
TEST_F(WorktreeRemovalTest, ARepositoryThatMovesMeanwhileIsLeftAlone) {
  struct Case {
    const char* name;
    // Looked for as whole words within the wrapper's arguments; the first run that contains it
    // triggers the move.
    const char* moving_command;
    // Whether that run then fails.
    bool fails;
    // Returns the reason or error as text, so removals and creations can share one substring check
    // against `expected`.
    std::function<Result<std::string>(WorktreeRemovalTest&, testing_support::RealWorktreeManager&)> act;
    std::string expected;
  };
  const fs::path moved = sandbox_.root() / "repo-moved";
  const Case cases[] = {
      {"removal after its worktree went", "worktree remove", false,
       [](WorktreeRemovalTest& t, testing_support::RealWorktreeManager& moving) -> Result<std::string> {
         // Created by the fixture's ordinary manager, so the move cannot be triggered until the
         // removal under test runs.
         WorktreeInfo worktree = t.Create();
         const std::string branch = "brindaval/" + fs::path(worktree.path).filename().string();
         t.Git(worktree.path, {"checkout", "-q", "-b", branch});
         worktree.branch = branch;
         worktree.owns_branch = true;
         Result<WorktreeRemoval> removed = *AwaitInTest(t.io_, moving.manager.RemoveAsync(worktree, true, true));
         if (!removed) return removed.error();
         // The worktree went before the repository moved, so the tree counts as removed while its
         // branch is still there under the new name. The two leading spaces in the listing show
         // that no worktree has it checked out.
         EXPECT_TRUE(removed->tree_removed);
         EXPECT_EQ(t.Git(t.sandbox_.root() / "repo-moved", {"branch", "--list", branch}), "  " + branch + "\n");
         return removed->kept_because.value_or("removed");
       },
       "what is left of its branch and fetched ref: its source repository " + repo_.string() + " moved during cleanup"},
      {"removal after the repository was renamed", "--git-common-dir", false,
       [](WorktreeRemovalTest& t, testing_support::RealWorktreeManager& moving) -> Result<std::string> {
         const WorktreeInfo worktree = t.Create();
         Result<WorktreeRemoval> removed = *AwaitInTest(t.io_, moving.manager.RemoveAsync(worktree, true, true));
         if (!removed) return removed.error();
         // The move comes while git is still being asked where the repository is, before anything
         // is deleted. The worktree lies inside the repository and so travels with it, README
         // included.
         EXPECT_FALSE(removed->tree_removed);
         const fs::path left = t.sandbox_.root() / "repo-moved" / ".brindaval" / "worktrees" /
                               fs::path(worktree.path).filename() / "README";
         EXPECT_TRUE(fs::exists(left));
         return removed->kept_because.value_or("removed");
       },
       "nothing the daemon may remove: its source repository " + repo_.string() + " moved during cleanup"},
      {"creation whose population failed", "reset --hard", true,
       [](WorktreeRemovalTest& t, testing_support::RealWorktreeManager& moving) -> Result<std::string> {
         // Counts directory entries. With an error code, a missing directory yields the end
         // iterator, so the count is 0 instead of an exception.
         auto count = [](const fs::path& root) {
           std::error_code absent;
           return std::distance(fs::directory_iterator(root / ".brindaval" / "worktrees", absent),
                                fs::directory_iterator());
         };
         // An earlier row leaves its worktree behind, so the check is on growth by two, not on a
         // fixed total.
         const auto before = count(t.repo_);
         testing_support::CapturedLog log;
         Result<WorktreeInfo> made = *AwaitInTest(t.io_, moving.manager.CreateAsync(t.repo_.string()));
         // An unexpected success becomes text that lacks the expected message, so the row fails in
         // the loop below.
         if (made) return std::string("created");
         // The checkout, and its mark that has the next sweep remove it.
         EXPECT_EQ(count(t.sandbox_.root() / "repo-moved"), before + 2);
         EXPECT_TRUE(
             log.Contains("no longer resolves to the repository the worktree was cut from; its rollback "
                          "was skipped"));
         return made.error().message;
       },
       "git reset --hard"},
  };
  for (const Case& c : cases) {
    const fs::path wrapper = sandbox_.root() / "moving-git";
    // The script runs the real git first and saves its exit code, so the later `mv` does not alter
    // the result. Padding the arguments with spaces lets the pattern match at either end: `reset
    // --hard` matches within ` reset --hard `. For a failing row the command has really run, and
    // just its exit code is replaced by 1.
    sandbox_.WriteFile(wrapper, std::string("#!/bin/sh\ngit \"$@\"\nrc=$?\ncase \" $* \" in *' ") + c.moving_command +
                                    " '*) mv '" + repo_.string() + "' '" + moved.string() + "'" +
                                    (c.fails ? "; rc=1" : "") + ";; esac\nexit $rc\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    testing_support::RealWorktreeManager moving(SystemClock(), wrapper.string());
    Result<std::string> outcome = c.act(*this, moving);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message;
    EXPECT_NE(outcome->find(c.expected), std::string::npos) << c.name << ": " << *outcome;
    // Proves that the trigger command was run; without the move the row would test nothing.
    EXPECT_TRUE(fs::exists(moved)) << c.name;
    // Puts the repository back for the next row. Whatever now stands at the old path is cleared
    // first, since a rename cannot replace a directory that has content.
    fs::remove_all(repo_);
    fs::rename(moved, repo_);
  }
}

// When git cannot be shown to honour the overrides that keep branch code
// from running, nothing about the worktree can be trusted: it stays, for a
// linked worktree and a standalone snapshot alike.
TEST_F(WorktreeRemovalTest, AGitThatDropsTheOverridesKeepsTheWorktree) {
  const fs::path wrapper = sandbox_.root() / "dropping-git";
  // Git reads the numbered configuration variables just as far as this count says, so unsetting it
  // makes git ignore them while the rest of the environment passes through.
  sandbox_.WriteFile(wrapper, "#!/bin/sh\nunset GIT_CONFIG_COUNT\nexec git \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  testing_support::RealWorktreeManager dropping(SystemClock(), wrapper.string());
  const fs::path plain = sandbox_.root() / "plain";
  sandbox_.WriteFile(plain / "a.txt", "a\n");
  // Made with the ordinary manager, so that removal is the one step that goes through the altered
  // git.
  Result<WorktreeInfo> snapshot = *AwaitInTest(io_, worktrees_.manager.CreateAsync(plain.string()));
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  for (const WorktreeInfo& worktree : {Create(), *snapshot}) {
    Result<WorktreeRemoval> removed = *AwaitInTest(io_, dropping.manager.RemoveAsync(worktree, true, true));
    ASSERT_TRUE(removed) << worktree.path << ": " << removed.error().message;
    EXPECT_EQ(removed->kept_because, "its git state could not be read safely") << worktree.path;
    // The snapshot has `a.txt` and the linked worktree has README, so either file shows that the
    // tree was left in place.
    EXPECT_TRUE(fs::exists(fs::path(worktree.path) / "a.txt") || fs::exists(fs::path(worktree.path) / "README"))
        << worktree.path;
  }
}

// A long reflog is proven in chunks of 200 commits, newest first, and the
// walk stops at the first chunk that holds a commit nothing else reaches.
TEST_F(WorktreeRemovalTest, TheReflogIsCheckedInChunksUntilOneHoldsLostWork) {
  const fs::path calls = sandbox_.root() / "rev-list-calls";
  const fs::path wrapper = sandbox_.root() / "counting-git";
  // Appends the arguments of each `rev-list --count` run as one line, then hands over to the real
  // git, so the manager sees normal results while the test can read the chunk sizes.
  sandbox_.WriteFile(wrapper, "#!/bin/sh\ncase \" $* \" in *' rev-list --count '*) echo \"$*\" >> '" + calls.string() +
                                  "';; esac\nexec git \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  testing_support::RealWorktreeManager counting(SystemClock(), wrapper.string());

  // 450 commits reachable from a branch, in one fast-import.
  std::string head = Git(repo_, {"rev-parse", "HEAD"});
  // Drops the newline that ends git's output, since the id is spliced into a stream and further
  // arguments.
  head.pop_back();
  std::string stream;
  for (int i = 1; i <= 450; ++i) {
    // Just the first commit names a parent; the others continue the branch by themselves. Each has
    // a one-byte message and no file changes, and the rising timestamps keep the order from newest
    // to oldest plain.
    stream += "commit refs/heads/history\ncommitter A <a@example.com> " + std::to_string(1700000000 + i) +
              " +0000\ndata 1\n" + std::string(1, 'x') + "\n" + (i == 1 ? "from " + head + "\n" : "") + "\n";
  }
  sandbox_.Git(repo_, {"fast-import", "--quiet"}, stream);

  struct Case {
    const char* name;
    // Where, counting from the newest entry, the reflog holds a lost commit.
    std::optional<size_t> lost_at;
    // Ids passed per call, in call order. 450 reachable commits need 200, 200 and 50. Index 250
    // lies in the second chunk, which covers 200 to 399, so the last 50 are not asked about.
    std::vector<size_t> chunks;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"every commit reachable", std::nullopt, {200, 200, 50}, std::nullopt},
      {"a lost commit in the second chunk", 250, {200, 200}, "1 commit left behind on no branch or remote"},
  };
  for (const Case& c : cases) {
    const WorktreeInfo worktree = Create();
    std::vector<std::string> newest_first;
    {
      // Excluding the original head leaves just the 450 imported commits, newest first.
      std::istringstream ids(Git(repo_, {"rev-list", "refs/heads/history", "--not", head}));
      for (std::string id; std::getline(ids, id);) newest_first.push_back(id);
    }
    ASSERT_EQ(newest_first.size(), 450u);
    if (c.lost_at) {
      // Creates a commit object with no parent and no ref, so the reflog entry written below is
      // the sole thing that mentions it.
      std::string lost = Git(worktree.path, {"commit-tree", "HEAD^{tree}", "-m", "lost"});
      lost.pop_back();
      newest_first.insert(newest_first.begin() + static_cast<ptrdiff_t>(*c.lost_at), lost);
      // Drops the oldest id to keep the total at 450, so the chunk sizes stay comparable between
      // the rows.
      newest_first.pop_back();
    }
    std::string reflog;
    // A reflog file runs from oldest to newest, so the list is written backwards.
    for (auto id = newest_first.rbegin(); id != newest_first.rend(); ++id) {
      reflog += std::string(40, '0') + " " + *id + " A <a@example.com> 1700000000 +0000\tcheckout\n";
    }
    // A linked worktree has its own HEAD log outside the checkout; asking git for the path avoids
    // assuming where that is.
    std::string log_path = Git(worktree.path, {"rev-parse", "--path-format=absolute", "--git-path", "logs/HEAD"});
    log_path.pop_back();
    sandbox_.WriteFile(log_path, reflog);
    // Clears the calls logged by the previous row. Removing a file that does not exist is not an
    // error here.
    fs::remove(calls);

    Result<WorktreeRemoval> removed = *AwaitInTest(io_, counting.manager.RemoveAsync(worktree, true, true));
    ASSERT_TRUE(removed) << c.name << ": " << removed.error().message;
    EXPECT_EQ(removed->kept_because, c.kept) << c.name;
    std::vector<size_t> chunks;
    std::istringstream lines(sandbox_.ReadFile(calls));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      size_t ids = 0;
      for (std::string word; words >> word;) {
        // Adds 1 for a word that is a full 40-digit lower-case id, 0 otherwise, so options are not
        // counted. Calls without such an id are skipped below.
        ids += word.size() == 40 && word.find_first_not_of("0123456789abcdef") == std::string::npos;
      }
      if (ids > 0) chunks.push_back(ids);
    }
    EXPECT_EQ(chunks, c.chunks) << c.name;
  }
}

class OrphanSweepTest : public WorktreeRemovalTest {
 protected:
  // Reads the configuration at the time of the call, so a test must set the worktree root before
  // calling it.
  fs::path Root() { return fs::path(worktrees_.config.paths.worktree_root); }
};

// Fills one root with many kinds of leftovers, sweeps once, then checks each one's fate and the
// logged reason for some of those kept.
TEST_F(OrphanSweepTest, LeftBehindDirectoriesGoUnlessTheyHoldWorkOrAreStillNeeded) {
  worktrees_.config.paths.worktree_root = (sandbox_.root() / "wt-root").string();
  // A pattern and a literal path; both cover `plain`, so the same directory is allowed twice.
  worktrees_.config.agents.allowed_repos = {(sandbox_.root() / "*").string(), (sandbox_.root() / "plain").string()};
  const fs::path root = Root();
  // Linked worktrees of the repository, left under the daemon's root.
  Git(repo_, {"worktree", "add", "-q", "-b", "brindaval/clean-one", (root / "clean-one").string()});
  Git(repo_, {"worktree", "add", "-q", "--detach", (root / "dirty-one").string()});
  sandbox_.WriteFile(root / "dirty-one/README", "edit\n");
  Git(repo_, {"worktree", "add", "-q", "-b", "user-branch", (root / "locked-one").string()});
  // Git refuses to remove a locked worktree without extra force. Its branch lacks the daemon's
  // prefix and the other locked tree has no branch at all, which leads to the two different
  // messages below.
  Git(repo_, {"worktree", "lock", (root / "locked-one").string()});
  Git(repo_, {"worktree", "add", "-q", "--detach", (root / "locked-detached").string()});
  Git(repo_, {"worktree", "lock", (root / "locked-detached").string()});
  // A nested directory with a bare-bones `.git` and no files of work, one level deeper than the
  // other entries; it is expected to go, unlike `left`, which holds a file outside any worktree.
  sandbox_.WriteFile(root / "scratch/x/.git/HEAD", "ref: refs/heads/main\n");
  sandbox_.WriteFile(root / "left/x.txt", "x");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "active/src");
  // The companion directories share the active one's name plus a dotted suffix, one of them in
  // different case, and must stay with it. `active-10` merely begins with the same letters and
  // must go.
  fs::create_directories(root / "ACTIVE.vendor-state");
  fs::create_directories(root / "active.review-context");
  fs::create_directories(root / "active-10");
  const fs::path elsewhere = sandbox_.root() / "elsewhere";
  sandbox_.WriteFile(elsewhere / "keep.txt", "k");
  // A link inside the root to a directory outside it: the sweep may drop the link but must not
  // reach through it.
  fs::create_directory_symlink(elsewhere, root / "borrowed-snapshots");
  // Standalone snapshots an earlier run made under the repository's own
  // root: one with an edit, and a clean one whose agent never started.
  const fs::path plain = sandbox_.root() / "plain";
  sandbox_.WriteFile(plain / "a.txt", "a\n");
  // A separate manager stands for the earlier run, so its snapshots are not among those
  // `worktrees_` made itself.
  testing_support::RealWorktreeManager earlier;
  Result<WorktreeInfo> snapshot = *AwaitInTest(io_, earlier.manager.CreateAsync(plain.string()));
  ASSERT_TRUE(snapshot);
  // Marks the agent as started for the edited snapshot alone; the clean one made next never gets
  // this call.
  earlier.manager.AgentStarted(snapshot->path);
  sandbox_.WriteFile(fs::path(snapshot->path) / "a.txt", "edited\n");
  Result<WorktreeInfo> clean_snapshot = *AwaitInTest(io_, earlier.manager.CreateAsync(plain.string()));
  ASSERT_TRUE(clean_snapshot);
  // This run's own, as clean and not started either.
  Result<WorktreeInfo> own_snapshot = *AwaitInTest(io_, worktrees_.manager.CreateAsync(plain.string()));
  ASSERT_TRUE(own_snapshot);

  // Must exist before the sweep starts, or its messages would not be captured.
  testing_support::CapturedLog log;
  // Names a path below `active`, not `active` itself, so the sweep has to recognise the parent as
  // in use.
  const std::set<std::string> active{(root / "active/src").string()};
  Result<void> swept = *AwaitInTest(io_, worktrees_.manager.CleanupOrphanedAsync(active));
  ASSERT_TRUE(swept) << swept.error().message;

  EXPECT_FALSE(fs::exists(root / "clean-one"));
  // The clean tree is gone but its branch remains, unlike a normal removal of an owned and saved
  // branch.
  EXPECT_EQ(Git(repo_, {"branch", "--list", "brindaval/clean-one"}), "  brindaval/clean-one\n");
  EXPECT_TRUE(fs::exists(root / "dirty-one/README"));
  EXPECT_TRUE(log.Contains("Kept left-behind worktree " + (root / "dirty-one").string() +
                           ": it holds 1 uncommitted change. Remove it with `git worktree remove` once the work is "
                           "saved"));
  EXPECT_TRUE(fs::exists(root / "locked-one"));
  EXPECT_TRUE(log.Contains("Kept left-behind worktree " + (root / "locked-one").string() +
                           ": git would not unregister it, and its branch user-branch is not the daemon's. Remove it"));
  EXPECT_TRUE(fs::exists(root / "locked-detached"));
  EXPECT_TRUE(log.Contains("Kept left-behind worktree " + (root / "locked-detached").string() +
                           ": git would not unregister it, and its detached HEAD is on no branch of the daemon's. "
                           "Remove it"));
  EXPECT_FALSE(fs::exists(root / "scratch/x"));
  EXPECT_TRUE(fs::exists(root / "left/x.txt"));
  EXPECT_TRUE(log.Contains("it holds files outside any git worktree"));
  EXPECT_FALSE(fs::exists(root / "empty"));
  EXPECT_TRUE(fs::exists(root / "active/src"));
  EXPECT_TRUE(fs::exists(root / "ACTIVE.vendor-state"));
  EXPECT_TRUE(fs::exists(root / "active.review-context"));
  EXPECT_FALSE(fs::exists(root / "active-10"));
  // Looks at the link itself. A plain `exists` would follow it to `elsewhere`, which is still
  // there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "borrowed-snapshots")));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
  EXPECT_TRUE(fs::exists(fs::path(snapshot->path) / "a.txt"));
  EXPECT_FALSE(fs::exists(clean_snapshot->path));
  EXPECT_TRUE(fs::exists(fs::path(own_snapshot->path) / "a.txt"));
  // This run's own snapshot is as clean as the one just swept, but it stays, and so does the mark
  // beside it.
  EXPECT_TRUE(fs::exists(own_snapshot->path + ".creating"));
}

// Every reason the sweep keeps a directory for reads as a clause after
// "Kept left-behind worktree <path>: ".
TEST(OrphanSweepMessageTest, EveryReasonReadsAsAClause) {
  struct Case {
    std::string reason;
    std::string clause;
  };
  // Reasons that name things, such as changes, commits or files, gain "it holds"; those that
  // already have a subject pass through unchanged. An empty branch name selects the detached HEAD
  // wording.
  const Case cases[] = {
      {"1 uncommitted change", "it holds 1 uncommitted change"},
      {"3 uncommitted changes", "it holds 3 uncommitted changes"},
      {"2 commits on no other branch or remote", "it holds 2 commits on no other branch or remote"},
      {"1 commit left behind on no branch or remote", "it holds 1 commit left behind on no branch or remote"},
      {"files outside any git worktree", "it holds files outside any git worktree"},
      {"its git dir could not be read", "its git dir could not be read"},
      {"it could not be read", "it could not be read"},
      {"its git status could not be read", "its git status could not be read"},
      {"its git index could not be read", "its git index could not be read"},
      {"its commits could not be read", "its commits could not be read"},
      {"its history could not be read", "its history could not be read"},
      {"its git state could not be read safely", "its git state could not be read safely"},
      {WorktreeManager::NotUnregisteredReason("user-branch"),
       "git would not unregister it, and its branch user-branch is not the daemon's"},
      {WorktreeManager::NotUnregisteredReason(""),
       "git would not unregister it, and its detached HEAD is on no branch of the daemon's"},
  };
  for (const Case& c : cases) EXPECT_EQ(WorktreeManager::OrphanKeptClause(c.reason), c.clause) << c.reason;
}

// A directory is active when an active path lies inside it or equals it, ignoring case. The match
// ends at a path separator, so `/w/agent-10` is not taken for `/w/agent-1`, and an empty path
// matches nothing.
TEST(OrphanSweepActivityTest, ADirectoryHoldingAnActivePathIsActive) {
  const std::vector<std::string> active{"/w/agent-1/src"};
  EXPECT_TRUE(IsActive("/w/agent-1", active));
  EXPECT_TRUE(IsActive("/W/AGENT-1/src", active));
  EXPECT_FALSE(IsActive("/w/agent-10", active));
  EXPECT_FALSE(IsActive("", active));
}

}  // namespace
}  // namespace drav
