/*
 * Checks the standalone repositories the worktree manager makes: borrowed snapshots that reproduce
 * a user's checkout for a reviewer, and empty scratch workspaces. A build copies the source,
 * pauses at a barrier, then reads the source again, and a difference discards the attempt. The
 * fixture wires a real manager to real git, with the barrier as the one place where a test can
 * change the source in the middle of a build. The tests look at the files left on disk as well as
 * at the results, since a refused build must leave no partial work behind.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/process/process_runner.h"
#include "daemon/config/daemon_config.h"
#include "daemon/worktrees/worktree_manager.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/runtime_test_files.h"
#include "daemon/worktrees/independent_snapshot.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::AwaitInTest;
using testing_support::GitSandbox;

// Runs the test's action at the pause between the copy and the second read
// of the source, for the first `times` builds.
class ActingBarrier final : public ISnapshotBarrier {
 public:
  boost::asio::awaitable<void> WaitAsync() override {
    ++reached;
    // The counter is raised first, so times == 0, the default, means that no build is disturbed,
    // and times == 1 disturbs the first alone. Builds past the limit are still counted, which lets
    // a test tell how many were made.
    if (reached <= times && action) action();
    co_return;
  }
  std::function<void()> action;
  int times = 0;
  int reached = 0;
};

class IndependentSnapshotTest : public ::testing::Test {
 protected:
  // Member initializers run before this body, so manager_ already exists when the root is set. The
  // tests depend on the manager reading config_ when it is used, not keeping a copy of it.
  IndependentSnapshotTest() { config_.paths.worktree_root = (sandbox_.root() / "home/.brindaval/worktrees").string(); }

  template <typename T>
  T Await(boost::asio::awaitable<T> task) {
    // The awaitable is moved in because it can be neither copied nor awaited twice.
    return *AwaitInTest(io_, std::move(task));
  }
  // The identity is set in the repository itself, so that Commit works on a machine without a
  // global git configuration.
  fs::path Repo() {
    fs::path repo = sandbox_.InitRepo("src-repo");
    sandbox_.Git(repo, {"config", "user.email", "t@example.com"});
    sandbox_.Git(repo, {"config", "user.name", "t"});
    return repo;
  }
  void Commit(const fs::path& repo, const std::string& message) {
    sandbox_.Git(repo, {"add", "-A"});
    sandbox_.Git(repo, {"commit", "-q", "-m", message});
  }
  // An empty cwd stands for the repository's root. The destination is the test's own choice here,
  // outside the manager's snapshot directory.
  Result<std::optional<BorrowedReviewContextGeneration>> Build(const fs::path& source, const fs::path& destination,
                                                               const std::string& cwd = "") {
    return Await(manager_.BuildIndependentSnapshotAsync(source.string(), destination.string(), cwd, {},
                                                        std::nullopt, {}));
  }
  // Read from config_ at each call, so it follows a test that changes the root.
  fs::path Snapshots() const { return fs::path(config_.paths.worktree_root) / "borrowed-snapshots"; }

  GitSandbox sandbox_;
  boost::asio::io_context io_;
  ProcessRunner runner_;
  GitRunner git_{runner_, SystemClock()};
  DaemonConfig config_;
  ActingBarrier barrier_;
  testing_support::TempDir state_;
  WorktreeRepoList repos_{state_.path(), SystemClock(), Logger("drav.Worktrees.WorktreeRepoList")};
  // Declared last because it is constructed from the members above, and members are built in
  // declaration order and destroyed in reverse.
  WorktreeManager manager_{config_, Logger("drav.Worktrees.WorktreeManager"), barrier_, git_, repos_};
};

// Arranges one file for each way a path can differ from the last commit (changed, new, ignored,
// deleted, made executable, withheld) and checks both the files and what git reports about them in
// the snapshot.
TEST_F(IndependentSnapshotTest, BorrowedSnapshotShowsWhatTheUserSeesAndNothingOfTheSource) {
  const fs::path repo = Repo();
  sandbox_.WriteFile(repo / ".gitignore", "*.log\n");
  sandbox_.WriteFile(repo / "src/app/main.c", "int main;\n");
  sandbox_.WriteFile(repo / "gone.txt", "soon deleted\n");
  sandbox_.WriteFile(repo / "run.sh", "#!/bin/sh\n");
  fs::permissions(repo / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  // With src/app as the working directory, the first three lie at the root, in src and in src/app,
  // the levels on the way to it, and are withheld. c is not on that way, so c/.mcp.json must
  // survive.
  for (const char* reserved : {".mcp.json", "src/.mcp.json", "src/app/.cursor/mcp.json", "c/.mcp.json"}) {
    sandbox_.WriteFile(repo / reserved, "{\"mcpServers\":{}}\n");
  }
  Commit(repo, "second");
  // From here on the changes stay uncommitted. They must reach the snapshot as working tree
  // changes on top of the same commit.
  sandbox_.WriteFile(repo / "src/app/main.c", "int main(void);\n");
  sandbox_.WriteFile(repo / "src/app/new.c", "new\n");
  sandbox_.WriteFile(repo / "src/app/debug.log", "ignored\n");
  fs::remove(repo / "gone.txt");
  // Gives the source a remote, so that the empty list of remotes in the snapshot proves something.
  sandbox_.Git(repo, {"remote", "add", "origin", "https://example.com/x.git"});

  Result<WorktreeInfo> made =
      Await(manager_.CreateBorrowedSnapshotAsync(repo.string(), (repo / "src/app").string(), "borrowed-0123456789abcdef", {}));
  ASSERT_TRUE(made) << made.error().message;
  const fs::path snapshot = Snapshots() / "borrowed-0123456789abcdef";
  // The path is where the reviewer works, the source's subdirectory mapped into the copy;
  // snapshot_root is the top of the copy.
  EXPECT_EQ(made->path, (snapshot / "src/app").string());
  EXPECT_EQ(made->snapshot_root, snapshot.string());
  EXPECT_EQ(made->git_relative_cwd, "src/app");
  EXPECT_EQ(made->source_repo, repo.string());
  EXPECT_TRUE(made->is_standalone);
  ASSERT_TRUE(made->review_context_generation);
  EXPECT_EQ(made->review_context_generation->storage_path,
            (fs::path(*made->review_context_root) / made->review_context_generation->id).string());
  EXPECT_TRUE(fs::exists(fs::path(made->review_context_generation->storage_path) / "manifest.json"));
  // The directory holding the snapshots is closed to group and others, since it contains copies of
  // the user's files.
  EXPECT_EQ(fs::status(Snapshots()).permissions() & fs::perms::all, fs::perms::owner_all);

  EXPECT_EQ(sandbox_.ReadFile(snapshot / "src/app/main.c"), "int main(void);\n");
  EXPECT_EQ(sandbox_.ReadFile(snapshot / "src/app/new.c"), "new\n");
  EXPECT_TRUE(fs::exists(snapshot / "c/.mcp.json"));
  for (const char* absent :
       {"src/app/debug.log", "gone.txt", ".mcp.json", "src/.mcp.json", "src/app/.cursor/mcp.json"}) {
    EXPECT_FALSE(fs::exists(snapshot / absent)) << absent;
  }
  EXPECT_NE(fs::status(snapshot / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  // git there shows the user's changes, and none of the withheld files as deleted.
  const std::string status = sandbox_.Git(snapshot, {"status", "--porcelain"});
  EXPECT_NE(status.find(" M src/app/main.c"), std::string::npos) << status;
  EXPECT_NE(status.find("?? src/app/new.c"), std::string::npos) << status;
  EXPECT_NE(status.find(" D gone.txt"), std::string::npos) << status;
  // The withheld files are in the commit but not on disk, which git would normally list as " D".
  // No line may mention them, or a reviewer would read them as the user's deletions.
  EXPECT_EQ(status.find("mcp.json"), std::string::npos) << status;
  // Nothing ties the copy to the source.
  EXPECT_EQ(sandbox_.Git(snapshot, {"remote"}), "");
  EXPECT_FALSE(fs::exists(snapshot / ".git/FETCH_HEAD"));
  // An alternates file would make the copy read objects out of the source's store, and it would
  // break as soon as the source was removed or pruned.
  EXPECT_FALSE(fs::exists(snapshot / ".git/objects/info/alternates"));
  // A reflog entry would record where the copy came from, so the log must be either absent or
  // empty.
  EXPECT_TRUE(!fs::exists(snapshot / ".git/logs/HEAD") || fs::file_size(snapshot / ".git/logs/HEAD") == 0);
  EXPECT_TRUE(VerifyIndependentGit(snapshot.string(), repo.string()));
  // Staging directories and bundles are made beside the snapshots, so leftovers would show up in
  // this listing.
  for (const auto& entry : fs::directory_iterator(Snapshots())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".preparing-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".bundle-"), std::string::npos) << name;
  }
}

// Each case changes a fresh copy of one repository and names the exact refusal, path included.
// Links and LFS pointers are refused because a copy of them would not hold the content the user
// sees.
TEST_F(IndependentSnapshotTest, SourcesThatCannotBeReproducedAreRefusedAndLeaveNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    const char* refusal;  // empty: the build succeeds
  };
  // A small but complete pointer of three lines. Its first line is 42 characters without the
  // newline, so the 42-byte case holds that line and nothing more, and is accepted as an ordinary
  // file.
  const std::string lfs = "version https://git-lfs.github.com/spec/v1\noid sha256:ab\nsize 3\n";
  const Case cases[] = {
      {"a tracked link",
       [&](const fs::path& r) {
         fs::create_symlink("README", r / "link");
         Commit(r, "link");
       },
       "borrowed_snapshot_symlink_unsupported: link"},
      {"an untracked link", [](const fs::path& r) { fs::create_symlink("/etc/passwd", r / "peek"); },
       "borrowed_snapshot_symlink_unsupported: peek"},
      {"a linked directory on the way",
       [&](const fs::path& r) {
         // The file is committed under a real directory, which is then replaced by a link to a
         // directory outside the repository with the same file in it. Opening real/f.txt would
         // still succeed, so the build has to examine the parents too, and it names the link, not
         // the file.
         sandbox_.WriteFile(r / "real/f.txt", "x");
         Commit(r, "real");
         fs::remove_all(r / "real");
         fs::create_directory_symlink(sandbox_.root() / "elsewhere", r / "real");
         sandbox_.WriteFile(sandbox_.root() / "elsewhere/f.txt", "x");
       },
       "borrowed_snapshot_symlink_unsupported: real"},
      {"an LFS pointer", [&](const fs::path& r) { sandbox_.WriteFile(r / "big.bin", lfs); },
       "borrowed_snapshot_lfs_pointer_unsupported: big.bin"},
      {"42 bytes that begin like an LFS pointer",
       [&](const fs::path& r) { sandbox_.WriteFile(r / "almost.bin", lfs.substr(0, 42)); }, ""},
      {"the attachment area at the root",
       [&](const fs::path& r) { sandbox_.WriteFile(r / ".attached/x.txt", "x"); },
       "borrowed_snapshot_reserved_path: .attached/x.txt"},
      {"the daemon's worktree area at the root",
       [&](const fs::path& r) { sandbox_.WriteFile(r / ".brindaval/y", "y"); },
       "borrowed_snapshot_reserved_path: .brindaval/y"},
      {"a sparse checkout", [&](const fs::path& r) { sandbox_.Git(r, {"config", "core.sparseCheckout", "true"}); },
       "borrowed_snapshot_sparse_checkout_unsupported"},
      // Files are read in parallel: of two refusals the one first in the
      // listing wins, wherever the two fall.
      {"an LFS pointer listed before a link",
       [&](const fs::path& r) {
         sandbox_.WriteFile(r / "k.bin", lfs);
         fs::create_directories(r / "m");
         fs::create_symlink("/etc/passwd", r / "m/link");
       },
       "borrowed_snapshot_lfs_pointer_unsupported: k.bin"},
      {"a link listed before an LFS pointer",
       [&](const fs::path& r) {
         fs::create_directories(r / "m");
         fs::create_symlink("/etc/passwd", r / "m/link");
         sandbox_.WriteFile(r / "n.bin", lfs);
       },
       "borrowed_snapshot_symlink_unsupported: m/link"},
      {"a link hundreds of files before an LFS pointer",
       [&](const fs::path& r) {
         fs::create_directories(r / "b");
         fs::create_symlink("/etc/passwd", r / "b/link");
         // The 600 files sort between b/link and z.bin, so the two offenders are read far apart.
         // The refusal must still be the one listed first, whichever read finishes first.
         for (int i = 0; i < 600; ++i) sandbox_.WriteFile(r / "f" / (std::to_string(1000 + i) + ".txt"), "x");
         sandbox_.WriteFile(r / "z.bin", lfs);
       },
       "borrowed_snapshot_symlink_unsupported: b/link"},
      {"an LFS pointer hundreds of files before a link",
       [&](const fs::path& r) {
         // The same distance with the kinds swapped, so that neither kind of refusal can win
         // merely by being noticed earlier.
         sandbox_.WriteFile(r / "a.bin", lfs);
         for (int i = 0; i < 600; ++i) sandbox_.WriteFile(r / "f" / (std::to_string(1000 + i) + ".txt"), "x");
         fs::create_directories(r / "m");
         fs::create_symlink("/etc/passwd", r / "m/link");
       },
       "borrowed_snapshot_lfs_pointer_unsupported: a.bin"},
  };
  // One repository made with git, copied for each case.
  const fs::path made = sandbox_.InitRepo("made");
  // Stored in the repository's own configuration, so every copy made below can commit as well.
  sandbox_.Git(made, {"config", "user.email", "t@example.com"});
  sandbox_.Git(made, {"config", "user.name", "t"});
  int n = 0;
  for (const Case& c : cases) {
    const fs::path repo = sandbox_.root() / ("case-" + std::to_string(++n));
    fs::copy(made, repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.arrange(repo);
    // A parent of its own for each case, so the listing below shows what this attempt left and
    // nothing from an earlier one.
    const fs::path parent = sandbox_.root() / ("out-" + std::to_string(n));
    const fs::path destination = parent / "snap";
    Result<std::optional<BorrowedReviewContextGeneration>> built = Build(repo, destination);
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(built) << c.name << ": " << built.error().message;
      continue;
    }
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().message, c.refusal) << c.name;
    // The caller deletes the destination; the bundle never outlives the attempt.
    for (const auto& entry : fs::directory_iterator(parent)) {
      EXPECT_EQ(entry.path().filename().string().find(".bundle-"), std::string::npos) << c.name;
    }
  }
}

TEST_F(IndependentSnapshotTest, TheWorkingDirectoryReservesConfigurationAlongItsWayOnly) {
  std::string deep;
  // Gives 32 components, "d" followed by 31 times "/d". That is the deepest path accepted; one
  // more is refused.
  for (int i = 0; i < 32; ++i) deep += (i ? "/d" : "d");
  EXPECT_TRUE(PlanSnapshotExclusions(deep, true, {}));
  Result<SnapshotExclusionPlan> too_deep = PlanSnapshotExclusions(deep + "/d", true, {});
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "borrowed_snapshot_cwd_too_deep");
  // The two bytes are an accented letter in UTF-8. With the second argument false, such a
  // directory name is refused.
  Result<SnapshotExclusionPlan> accented = PlanSnapshotExclusions("caf\xC3\xA9", false, {});
  ASSERT_FALSE(accented);
  EXPECT_EQ(accented.error().message, "borrowed_snapshot_cwd_prefix_non_ascii");

  Result<SnapshotExclusionPlan> plan = PlanSnapshotExclusions("a/b", true, {"extra"});
  ASSERT_TRUE(plan);
  // Three levels lead to a/b (the root, a and a/b) with ten paths each. Every level repeats the
  // same list, so index 10 is the first entry for a, and index 21 the second entry for a/b.
  ASSERT_EQ(plan->vendor_config_paths.size(), 30u);
  EXPECT_EQ(plan->vendor_config_paths[0], ".mcp.json");
  EXPECT_EQ(plan->vendor_config_paths[10], "a/.mcp.json");
  EXPECT_EQ(plan->vendor_config_paths[21], "a/b/.cursor/mcp.json");
  // The two built-in areas come first and the caller's own exclusions after them.
  EXPECT_EQ(plan->snapshot_exclusions, (std::vector<std::string>{".brindaval", ".attached", "extra"}));
  struct Case {
    const char* path;
    bool routes;
  };
  // A directory routes to a reserved path when one lies beneath it: a leads to a/.mcp.json. b
  // alone does not, because the reserved one is a/b, and c is off the way.
  for (const Case& c : {Case{".cursor", true}, Case{"a/b/.cursor", true}, Case{"a", true}, Case{"b", false}, Case{"c/.cursor", false}}) {
    EXPECT_EQ(RoutesToReservedPath(c.path, plan->reserved, true), c.routes) << c.path;
  }
  // The last argument makes the comparison case-sensitive: with false, .ATTACHED matches
  // .attached.
  EXPECT_TRUE(IsUnderExcluded(".ATTACHED/x", plan->snapshot_exclusions, false));
  EXPECT_FALSE(IsUnderExcluded(".ATTACHED/x", plan->snapshot_exclusions, true));
  // An exclusion matches whole path components, so a longer name that merely begins the same way
  // is left alone.
  EXPECT_FALSE(IsUnderExcluded(".attachedx", plan->snapshot_exclusions, true));
}

// One change costs a rebuild, a second one ends in a refusal. This keeps a source that is
// constantly written to from holding the build in a loop.
TEST_F(IndependentSnapshotTest, ASourceThatMovesDuringTheBuildIsBuiltOnceMoreThenRefused) {
  const fs::path repo = Repo();
  int commits = 0;
  // Each run commits new content, so both HEAD and the files differ between the copy and the
  // second read.
  barrier_.action = [&] {
    sandbox_.WriteFile(repo / "moving.txt", std::to_string(++commits));
    Commit(repo, "moved " + std::to_string(commits));
  };
  struct Case {
    int moves;
    bool succeeds;
  };
  int n = 0;
  for (const Case& c : {Case{1, true}, Case{2, false}}) {
    // The barrier is shared by both cases, so its counter has to start again for the limit in
    // times to apply.
    barrier_.reached = 0;
    barrier_.times = c.moves;
    const fs::path destination = sandbox_.root() / ("moved-" + std::to_string(++n)) / "snap";
    Result<std::optional<BorrowedReviewContextGeneration>> built = Build(repo, destination);
    // Two builds in either case. With one move the second build finds a quiet source and succeeds;
    // with two it is disturbed as well, and no third is tried.
    EXPECT_EQ(barrier_.reached, 2) << c.moves;
    if (c.succeeds) {
      ASSERT_TRUE(built) << built.error().message;
      // At this point commits is 1. The snapshot must show the state after the move, which proves
      // that the first copy was not kept.
      EXPECT_EQ(sandbox_.ReadFile(destination / "moving.txt"), std::to_string(commits));
      EXPECT_EQ(sandbox_.Git(destination, {"rev-parse", "HEAD"}), sandbox_.Git(repo, {"rev-parse", "HEAD"}));
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message, "borrowed_snapshot_source_changed");
      EXPECT_FALSE(fs::exists(destination));
    }
  }
}

TEST_F(IndependentSnapshotTest, ScratchWorkspacesAreFreshOwnerOnlyRepositories) {
  Result<WorktreeInfo> made = Await(manager_.CreateScratchAsync("scratch-0123456789abcdef", {}));
  ASSERT_TRUE(made) << made.error().message;
  const fs::path workspace = fs::path(config_.paths.worktree_root) / "scratch/scratch-0123456789abcdef";
  EXPECT_EQ(made->path, workspace.string());
  EXPECT_EQ(made->source_repo, workspace.string());
  EXPECT_TRUE(made->is_standalone);
  EXPECT_EQ(made->branch, "");
  EXPECT_TRUE(fs::is_directory(workspace / ".git"));
  EXPECT_EQ(fs::status(workspace).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(workspace.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A file the user might have put there. The refused second creation must neither clear nor
  // replace it.
  sandbox_.WriteFile(workspace / "mine.txt", "kept");
  struct Case {
    const char* name;
    const char* refusal;
  };
  // The second name would climb out of the scratch directory, so it is refused as a name before
  // any path is made from it.
  for (const Case& c : {Case{"scratch-0123456789abcdef", "scratch_workspace_exists: "},
                        Case{"../escape", "invalid_workspace_name: ../escape"}}) {
    Result<WorktreeInfo> again = Await(manager_.CreateScratchAsync(c.name, {}));
    ASSERT_FALSE(again) << c.name;
    // rfind with position 0 can match only at the beginning, so this is a prefix test. The first
    // message goes on after the part given here.
    EXPECT_EQ(again.error().message.rfind(c.refusal, 0), 0u) << again.error().message;
  }
  EXPECT_EQ(sandbox_.ReadFile(workspace / "mine.txt"), "kept");
}

TEST_F(IndependentSnapshotTest, ABorrowOutsideItsSourceOrInsideItIsRefusedBeforeAnythingIsMade) {
  const fs::path repo = Repo();
  // The working directory is the repository's parent, which has no counterpart inside a snapshot
  // of the repository.
  Result<WorktreeInfo> outside =
      Await(manager_.CreateBorrowedSnapshotAsync(repo.string(), repo.parent_path().string(), std::nullopt, {}));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "borrowed_snapshot_cwd_outside_source");
  // The checkout is the home directory: the daemon's root lies inside it.
  config_.paths.worktree_root = (repo / ".brindaval/worktrees").string();
  Result<WorktreeInfo> inside = Await(manager_.CreateBorrowedSnapshotAsync(repo.string(), repo.string(), std::nullopt, {}));
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message, "borrowed_snapshot_root_inside_source");
  // Nothing else creates this directory, so its absence shows that the check comes before the
  // first write.
  EXPECT_FALSE(fs::exists(repo / ".brindaval"));
}

TEST_F(IndependentSnapshotTest, RefreshKeepsTheReviewersDirectoryAndAFailedOneChangesNothing) {
  const fs::path repo = Repo();
  sandbox_.WriteFile(repo / "src/app/a.txt", "one");
  Commit(repo, "app");
  Result<WorktreeInfo> made = Await(manager_.CreateBorrowedSnapshotAsync(repo.string(), (repo / "src/app").string(),
                                                                         "borrowed-refresh", {}));
  ASSERT_TRUE(made) << made.error().message;
  // The inode identifies the directory itself, whatever its path. A process working in it would be
  // left in a deleted directory if the refresh replaced it instead of updating its contents.
  struct stat before {};
  ASSERT_EQ(::stat(made->path.c_str(), &before), 0);

  sandbox_.WriteFile(repo / "src/app/b.txt", "two");
  Result<BorrowedReviewContextGeneration> refreshed = Await(manager_.SyncBorrowedSnapshotFromSourceAsync(
      repo.string(), *made->snapshot_root, made->git_relative_cwd, {}, made->review_context_root, {}));
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  struct stat after {};
  ASSERT_EQ(::stat(made->path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(sandbox_.ReadFile(fs::path(made->path) / "b.txt"), "two");
  // A refresh writes a new context generation under a new id beside the old one and does not
  // overwrite what an earlier review may still be reading.
  EXPECT_NE(refreshed->id, made->review_context_generation->id);
  EXPECT_EQ(refreshed->storage_path, (fs::path(*made->review_context_root) / refreshed->id).string());

  // A build that fails leaves the target as it was and no staging behind.
  fs::create_symlink("/etc/passwd", repo / "src/app/peek");
  Result<BorrowedReviewContextGeneration> failed = Await(manager_.SyncBorrowedSnapshotFromSourceAsync(
      repo.string(), *made->snapshot_root, made->git_relative_cwd, {}, made->review_context_root, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "borrowed_snapshot_symlink_unsupported: src/app/peek");
  EXPECT_EQ(sandbox_.ReadFile(fs::path(made->path) / "b.txt"), "two");
  EXPECT_FALSE(fs::exists(fs::path(made->path) / "peek"));
  for (const auto& entry : fs::directory_iterator(Snapshots())) {
    EXPECT_EQ(entry.path().filename().string().find(".refresh-"), std::string::npos);
  }
  size_t generations = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(*made->review_context_root)) ++generations;
  // One generation from the creation and one from the successful refresh. The failed refresh added
  // none, and the earlier one was not removed.
  EXPECT_EQ(generations, 2u);

  // A context root without the relative working directory is an incomplete request. It is refused
  // with a message that names the argument.
  Result<BorrowedReviewContextGeneration> bad_args = Await(manager_.SyncBorrowedSnapshotFromSourceAsync(
      repo.string(), *made->snapshot_root, std::nullopt, {}, made->review_context_root, {}));
  ASSERT_FALSE(bad_args);
  EXPECT_NE(bad_args.error().message.find("gitRelativeCwd"), std::string::npos);
}

}  // namespace
}  // namespace drav
