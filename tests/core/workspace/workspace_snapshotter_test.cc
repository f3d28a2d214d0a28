/*
 * Runs the snapshotter against real git repositories built in a scratch sandbox and checks what a
 * snapshot records: the head, the reflog counts, and for a changed path its status code, rename
 * source and content stamp. The repository tests follow one path: arrange a working tree, call
 * Take, then look entries up in the result. The later tests go below the snapshot, to the git
 * runner's budget and output cap, the hasher's bounds, and the path and status-code predicates.
 * Expected SHA-256 stamps are computed here from the file contents, so the inputs can be edited
 * without pasting new digests.
 */
#include "core/workspace/workspace_snapshotter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/sha256_hex.h"
#include "core/process/process_runner.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::RunAwaitable;

// The members are built from ones declared above them, so their order is the order of construction
// and has to stay as it is.
class WorkspaceSnapshotterTest : public ::testing::Test {
 protected:
  // A missing snapshot is recorded as a failure and replaced by a default one, since a fatal
  // ASSERT cannot be used in a function that returns a value.
  WorkspaceSnapshot Take(const fs::path& repo, std::chrono::nanoseconds budget = std::chrono::seconds(30)) {
    std::optional<WorkspaceSnapshot> snapshot = RunAwaitable(snapshotter_.TakeAsync(repo.string(), budget));
    EXPECT_TRUE(snapshot.has_value());
    return snapshot.value_or(WorkspaceSnapshot{});
  }
  // Null stands both for a snapshot without entries and for a path that is not among them.
  const WorkspaceEntry* EntryOf(const WorkspaceSnapshot& snapshot, std::string_view path) {
    return snapshot.entries ? snapshot.entries->Find(path) : nullptr;
  }
  std::string Head(const fs::path& repo) {
    // rev-parse ends its output with a newline, which the recorded head does not carry.
    std::string head = sandbox_.Git(repo, {"rev-parse", "HEAD"});
    while (!head.empty() && head.back() == '\n') head.pop_back();
    return head;
  }

  testing_support::GitSandbox sandbox_;
  testing_support::ManualClock clock_;
  ProcessRunner processes_;
  GitRunner git_{processes_, clock_};
  WorkspaceGit workspace_git_{git_};
  WorkspaceSnapshotter snapshotter_{workspace_git_};
};

TEST_F(WorkspaceSnapshotterTest, ModifiedUntrackedAndCommittedRepository) {
  const fs::path repo = sandbox_.InitRepo("repo");
  sandbox_.WriteFile(repo / "README", "changed\n");
  // The directory is untracked as a whole. Git's default listing would name only "new dir/", but
  // the snapshot has to key the file itself, or there would be nothing to hash.
  sandbox_.WriteFile(repo / "new dir/ünï.txt", "fresh\n");
  const WorkspaceSnapshot snapshot = Take(repo);
  EXPECT_EQ(snapshot.head, Head(repo));
  EXPECT_EQ(snapshot.head_reflog, 1);
  EXPECT_EQ(snapshot.stash_reflog, 0);  // no stash: the existence check fails cleanly
  EXPECT_FALSE(snapshot.truncated);
  ASSERT_EQ(snapshot.entries->size(), 2u);
  // In git's two-column code the first column is the index and the second the working tree, so "
  // M" is a change that was not staged.
  EXPECT_EQ(*EntryOf(snapshot, "README"), (WorkspaceEntry{" M", std::nullopt, "sha256:" + Sha256Hex("changed\n")}));
  // Unquoted: the path is the map key as it is.
  EXPECT_EQ(*EntryOf(snapshot, "new dir/ünï.txt"),
            (WorkspaceEntry{"??", std::nullopt, "sha256:" + Sha256Hex("fresh\n")}));
}

// With no commit yet HEAD resolves to nothing. That is an ordinary state with its own head value
// and empty reflogs, not a failed or cut snapshot.
TEST_F(WorkspaceSnapshotterTest, UnbornBranchIsNotTruncated) {
  const fs::path repo = sandbox_.root() / "empty";
  fs::create_directories(repo);
  sandbox_.Git(repo, {"init", "-q"});
  sandbox_.WriteFile(repo / "a.txt", "a");
  const WorkspaceSnapshot snapshot = Take(repo);
  EXPECT_EQ(snapshot.head, "unborn");
  EXPECT_EQ(snapshot.head_reflog, 0);
  EXPECT_EQ(snapshot.stash_reflog, 0);
  EXPECT_FALSE(snapshot.truncated);
  EXPECT_NE(EntryOf(snapshot, "a.txt"), nullptr);
}

TEST_F(WorkspaceSnapshotterTest, RenameDeletionLinkAndStash) {
  const fs::path repo = sandbox_.InitRepo("repo");
  sandbox_.WriteFile(repo / "gone.txt", "g");
  sandbox_.WriteFile(repo / "old.txt", "o");
  sandbox_.Git(repo, {"add", "."});
  sandbox_.Git(repo, {"commit", "-q", "-m", "two"});
  // The stash has to come before the rename and the deletion, because it would sweep up those
  // tracked changes too. It also puts README back, so that file is clean when the snapshot is
  // taken.
  sandbox_.WriteFile(repo / "README", "stashed\n");
  sandbox_.Git(repo, {"stash", "-q"});
  // git mv stages the rename, giving "R ", while the plain removal below leaves the index alone
  // and gives " D".
  sandbox_.Git(repo, {"mv", "old.txt", "new.txt"});
  fs::remove(repo / "gone.txt");
  fs::create_symlink("/nowhere/at all", repo / "link");

  const WorkspaceSnapshot snapshot = Take(repo);
  // Two commits and the stash's own "reset: moving to HEAD".
  EXPECT_EQ(snapshot.head_reflog, 3);
  EXPECT_EQ(snapshot.stash_reflog, 1);
  EXPECT_EQ(*EntryOf(snapshot, "new.txt"), (WorkspaceEntry{"R ", "old.txt", "sha256:" + Sha256Hex("o")}));
  EXPECT_EQ(EntryOf(snapshot, "old.txt"), nullptr);
  EXPECT_EQ(*EntryOf(snapshot, "gone.txt"), (WorkspaceEntry{" D", std::nullopt, std::nullopt}));
  // The target does not exist, so this stamp can only come from the text of the link, not from
  // following it.
  EXPECT_EQ(EntryOf(snapshot, "link")->hash, "link:/nowhere/at all");
  EXPECT_FALSE(snapshot.truncated);
}

TEST_F(WorkspaceSnapshotterTest, EntriesBeyondTheCapTruncate) {
  const fs::path repo = sandbox_.InitRepo("repo");
  // Starting at 10000 keeps the names equally long, so that name order is number order. The files
  // run from f10000 to f12000; a cap of 2,000 drops f12000 and leaves f11999 as the last entry.
  for (int i = 0; i < 2001; ++i) sandbox_.WriteFile(repo / ("f" + std::to_string(10000 + i)), "x");
  const WorkspaceSnapshot snapshot = Take(repo);
  EXPECT_EQ(snapshot.entries->size(), 2000u);
  EXPECT_TRUE(snapshot.truncated);
  // The first 1,000 in status order are stamped, the rest are not.
  EXPECT_TRUE(EntryOf(snapshot, "f10000")->hash.has_value());
  EXPECT_FALSE(EntryOf(snapshot, "f11999")->hash.has_value());
}

TEST_F(WorkspaceSnapshotterTest, LargeFileGetsAStatStampWithItsWriteTicks) {
  const fs::path repo = sandbox_.InitRepo("repo");
  {
    // Seeking to the last byte and writing it gives a file of 20 × 1,048,576 = 20,971,520 bytes
    // without writing the rest.
    std::ofstream out(repo / "big.bin", std::ios::binary);
    out.seekp((20 << 20) - 1);
    out.put('\0');
  }
  // The pair is access time and write time. A tick is 100 ns, so 123,456,700 ns are 1,234,567
  // ticks, the last seven digits of the expected stamp.
  const timespec times[2] = {{1798617600, 123456700}, {1798617600, 123456700}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (repo / "big.bin").c_str(), times, 0), 0);
  const WorkspaceSnapshot snapshot = Take(repo);
  // 2026-12-30T08:00:00.1234567Z in ticks since 0001-01-01.
  EXPECT_EQ(EntryOf(snapshot, "big.bin")->hash, "stat:20971520:639342144001234567");
  // A stamp from size and time does not vouch for the content, so a single such file already marks
  // the snapshot truncated.
  EXPECT_TRUE(snapshot.truncated);
}

TEST_F(WorkspaceSnapshotterTest, NestedRepositoryStampFollowsItsContents) {
  const fs::path inner = sandbox_.InitRepo("inner");
  const fs::path deeper = sandbox_.InitRepo("deeper");
  // Git refuses to clone submodules over the file transport by default, hence the setting on each
  // command that clones one from a local path.
  sandbox_.Git(inner, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", deeper.string(), "deep"});
  sandbox_.Git(inner, {"commit", "-q", "-m", "deep"});
  const fs::path repo = sandbox_.InitRepo("repo");
  sandbox_.Git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", inner.string(), "sub"});
  sandbox_.Git(repo, {"commit", "-q", "-m", "sub"});
  // Adding "sub" does not check out its own submodule. Without this step sub/deep would be an
  // empty directory and not a repository.
  sandbox_.Git(repo / "sub", {"-c", "protocol.file.allow=always", "submodule", "update", "-q", "--init"});
  sandbox_.WriteFile(repo / "sub/README", "inner edit 1\n");
  sandbox_.WriteFile(repo / "sub/deep/README", "deep edit\n");

  const WorkspaceSnapshot first = Take(repo);
  const std::optional<std::string> stamp = EntryOf(first, "sub")->hash;
  ASSERT_TRUE(stamp.has_value());
  ASSERT_TRUE(stamp->starts_with("submodule:"));
  // The outer stamp over the nested head, status and stamps; the repository
  // two levels down counts only as "submodule".
  const std::string inner_head = Head(repo / "sub");
  // The flags must match those behind the stamp, because the raw output is hashed, NUL separators
  // included.
  const std::string inner_status =
      sandbox_.Git(repo / "sub", {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  // The NULs are added as characters; a "\0" literal would append nothing. After head and status
  // comes one "path:stamp" line for each nested entry, in status order.
  const std::string text = inner_head + '\0' + inner_status + '\0' + "README:sha256:" + Sha256Hex("inner edit 1\n") +
                           "\n" + "deep:submodule\n";
  EXPECT_EQ(*stamp, "submodule:" + Sha256Hex(text));

  // The outer status says " M" for "sub" before and after this edit, so the stamp alone tells the
  // two states apart.
  sandbox_.WriteFile(repo / "sub/README", "inner edit 2\n");
  EXPECT_NE(EntryOf(Take(repo), "sub")->hash, stamp);
}

// Zero and negative budgets both count as spent. The snapshot is then missing altogether, and a
// direct run reports exit code -1, no output and its last flag set.
TEST_F(WorkspaceSnapshotterTest, SpentBudgetStartsNoGit) {
  const fs::path repo = sandbox_.InitRepo("repo");
  EXPECT_EQ(RunAwaitable(snapshotter_.TakeAsync(repo.string(), std::chrono::nanoseconds::zero())), std::nullopt);
  const WorkspaceGitResult run =
      RunAwaitable(workspace_git_.RunAsync(repo.string(), std::chrono::nanoseconds(-1), {"status"}));
  EXPECT_EQ(run, (WorkspaceGitResult{-1, "", "", false, true}));
}

TEST_F(WorkspaceSnapshotterTest, OutputPastTheCapIsCutOnACharacter) {
  const fs::path repo = sandbox_.InitRepo("repo");
  sandbox_.WriteFile(repo / "\xC3\xA9\xC3\xA9\xC3\xA9", "x");
  sandbox_.Git(repo, {"add", "-A"});
  // The second argument caps the output, here at 3 bytes.
  const WorkspaceGit capped(git_, 3);
  const WorkspaceGitResult run =
      RunAwaitable(capped.RunAsync(repo.string(), std::chrono::seconds(30), {"ls-files", "-z"}));
  // "README\0" first: the cap falls inside it, not inside a character.
  EXPECT_EQ(run, (WorkspaceGitResult{0, "REA", "", true, false}));
  // The pathspec leaves README out. The name is three characters of two bytes each, so byte 3
  // falls inside the second one and the cut moves back to 2 bytes.
  const WorkspaceGitResult split =
      RunAwaitable(capped.RunAsync(repo.string(), std::chrono::seconds(30), {"ls-files", "-z", "--", "\xC3\xA9*"}));
  EXPECT_EQ(split, (WorkspaceGitResult{0, "\xC3\xA9", "", true, false}));
  // Cut output is still a success: the fourth field tells of the cut, and callers that need the
  // whole output have to look at it.
  EXPECT_TRUE(split.Ok());
  const WorkspaceGitResult failed = RunAwaitable(
      workspace_git_.RunAsync(repo.string(), std::chrono::seconds(30), {"rev-parse", "--verify", "-q", "nope"}));
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_FALSE(failed.Ok());
}

TEST_F(WorkspaceSnapshotterTest, HasherBoundsAndUnreadableFiles) {
  const fs::path dir = sandbox_.root() / "files";
  sandbox_.WriteFile(dir / "a", "aaaa");
  sandbox_.WriteFile(dir / "b", "bbbb");
  sandbox_.WriteFile(dir / "c", "cccc");
  fs::create_directories(dir / "d");
  sandbox_.WriteFile(dir / "locked", "x");
  fs::permissions(dir / "locked", fs::perms::none);
  // Nothing in this test moves the clock, so this budget cannot run out however slow the disk is.
  const WorkspaceBudget budget(clock_, std::chrono::seconds(1));

  // Directories, missing and unreadable paths get no stamp and mark nothing.
  WorkspaceBounds roomy;
  WorkspaceSnapshotter::Hasher open(roomy, budget);
  EXPECT_EQ(open.Hash((dir / "d").string()), std::nullopt);
  EXPECT_EQ(open.Hash((dir / "missing").string()), std::nullopt);
  // Root can read a file whatever its mode, so the check would fail there.
  if (::geteuid() != 0) EXPECT_EQ(open.Hash((dir / "locked").string()), std::nullopt);
  EXPECT_FALSE(open.truncated());

  // Past the byte bound the hasher is exhausted for good.
  WorkspaceBounds bytes;
  // The first file brings the total to 4 bytes, within 6; the second would bring it to 8 and is
  // refused.
  bytes.hashed_bytes = 6;
  WorkspaceSnapshotter::Hasher by_bytes(bytes, budget);
  EXPECT_TRUE(by_bytes.Hash((dir / "a").string()).has_value());
  EXPECT_EQ(by_bytes.Hash((dir / "b").string()), std::nullopt);
  EXPECT_TRUE(by_bytes.truncated());
  WorkspaceBounds paths;
  paths.hashed_paths = 1;
  WorkspaceSnapshotter::Hasher by_paths(paths, budget);
  EXPECT_TRUE(by_paths.Hash((dir / "a").string()).has_value());
  EXPECT_EQ(by_paths.Hash((dir / "c").string()), std::nullopt);
  EXPECT_TRUE(by_paths.truncated());

  // With roomy bounds and a readable file, only the spent budget can refuse the hash. Unlike an
  // unreadable file, this does mark the hasher truncated.
  const WorkspaceBudget spent(clock_, std::chrono::nanoseconds::zero());
  WorkspaceSnapshotter::Hasher late(roomy, spent);
  EXPECT_EQ(late.Hash((dir / "a").string()), std::nullopt);
  EXPECT_TRUE(late.truncated());
}

TEST(WorkspacePathsTest, InsideAndAbsentCodes) {
  struct Case {
    std::string_view path;
    bool inside;
  };
  // Empty, "." and ".." components are refused, as are absolute paths and the backslash form. Dots
  // inside a longer component, as in "..a/b.", are ordinary characters.
  for (const Case& c : {Case{"a/b", true}, Case{"a", true}, Case{"../x", false}, Case{"a//b", false}, Case{"a/", false},
                        Case{"./a", false}, Case{"/etc/passwd", false}, Case{"", false}, Case{"a\\..\\b", false},
                        Case{"..a/b.", true}}) {
    EXPECT_EQ(WorkspaceSnapshotter::IsInside(c.path), c.inside) << c.path;
  }
  EXPECT_TRUE(WorkspaceSnapshotter::IsAbsentFromTree(" D"));
  EXPECT_TRUE(WorkspaceSnapshotter::IsAbsentFromTree("D "));
  EXPECT_TRUE(WorkspaceSnapshotter::IsAbsentFromTree("AD"));
  // The index deletion is outweighed by the second column, which shows a file in the working tree.
  // A code of one character is not a status code and does not match.
  EXPECT_FALSE(WorkspaceSnapshotter::IsAbsentFromTree("DM"));
  EXPECT_FALSE(WorkspaceSnapshotter::IsAbsentFromTree("D"));
}

}  // namespace
}  // namespace drav
