// Contained file-tree steps on real directories: nothing follows a link out.

#include "daemon/worktrees/contained_tree.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/git_sandbox.h"
#include "tests/support/process_test_util.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

class ContainedTreeTest : public ::testing::Test {
 protected:
  fs::path Make(const std::string& relative, const std::string& text = "x") {
    const fs::path path = sandbox_.root() / relative;
    sandbox_.WriteFile(path, text);
    return path;
  }
  // Uses lstat, so a link would report its own inode and not its target's. Zero means the path
  // could not be read.
  static ino_t Inode(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  testing_support::GitSandbox sandbox_;
};

TEST_F(ContainedTreeTest, DeletionNeverFollowsALink) {
  const fs::path outside = Make("outside/keep.txt").parent_path();
  Make("tree/a/file");
  // The tree now gets a link to a directory with contents and a link to nothing. Deletion must
  // remove the links themselves, neither emptying the target of the first nor failing on the
  // second.
  fs::create_directory_symlink(outside, sandbox_.root() / "tree/a/link");
  fs::create_symlink(sandbox_.root() / "nowhere", sandbox_.root() / "tree/dangling");
  ASSERT_TRUE(ContainedTree::DeleteTreeNoFollow((sandbox_.root() / "tree").string()));
  EXPECT_FALSE(fs::exists(sandbox_.root() / "tree"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  fs::create_directory_symlink(outside, sandbox_.root() / "dirlink");
  // Unlink takes the link away although it points to a directory, and the directory keeps its
  // contents.
  ASSERT_TRUE(ContainedTree::Unlink((sandbox_.root() / "dirlink").string()));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // A tree that is already gone counts as deleted.
  EXPECT_TRUE(ContainedTree::DeleteTreeNoFollow((sandbox_.root() / "missing").string()));
}

TEST_F(ContainedTreeTest, ParentsAreMadeInsideTheRootOnly) {
  const fs::path root = sandbox_.root() / "root";
  fs::create_directories(root);
  Make("root/a");  // a file where a directory is needed
  // The file at root/a gives way to a directory, since the path to c.txt needs one there.
  ASSERT_TRUE(ContainedTree::EnsureParentDirectories(root.string(), (root / "a/b/c.txt").string()));
  EXPECT_TRUE(fs::is_directory(root / "a/b"));

  fs::create_directory_symlink(sandbox_.root(), root / "l");
  // The error names the link that blocks the way, root/l, and not the full path asked for.
  EXPECT_EQ(ContainedTree::EnsureParentDirectories(root.string(), (root / "l/x/y").string()).error().message,
            "borrowed_snapshot_destination_symlink_unsupported: " + (root / "l").string());
  EXPECT_EQ(ContainedTree::EnsureParentDirectories(root.string(), (sandbox_.root() / "other/x").string()).error().code,
            "borrowed_snapshot_parent_outside_root");
  // The boundary is compared exactly: another spelling of the root is outside.
  EXPECT_FALSE(ContainedTree::EnsureParentDirectories((sandbox_.root() / "ROOT").string(), (root / "a/z").string()));
  EXPECT_EQ(ContainedTree::EnsureDestinationLeafNoFollow((root / "l").string()).error().code,
            "borrowed_snapshot_destination_symlink_unsupported");
  // A directory at the leaf is accepted; root/a has been one since the first call above.
  EXPECT_TRUE(ContainedTree::EnsureDestinationLeafNoFollow((root / "a").string()));
}

TEST_F(ContainedTreeTest, OwnerOnlyStorage) {
  const fs::path dir = sandbox_.root() / "store";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  // The directory already exists with mode 0755, so success here must include tightening it to
  // 0700.
  ASSERT_TRUE(ContainedTree::CreateOwnerOnlyDirectory(dir.string()));
  struct stat info {};
  ::stat(dir.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  fs::create_directory_symlink(dir, sandbox_.root() / "store-link");
  EXPECT_EQ(ContainedTree::CreateOwnerOnlyDirectory((sandbox_.root() / "store-link").string()).error().message,
            "borrowed_snapshot_review_context_unsafe_storage_path: " + (sandbox_.root() / "store-link").string());

  const std::string file = (dir / "manifest.json").string();
  ASSERT_TRUE(ContainedTree::WriteOwnerOnlyFile(file, "first"));
  ::stat(file.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // An existing file is not overwritten: the second write fails and the first text stays.
  EXPECT_FALSE(ContainedTree::WriteOwnerOnlyFile(file, "second"));
  EXPECT_EQ(sandbox_.ReadFile(file), "first");
}

TEST_F(ContainedTreeTest, ReplacingInPlaceKeepsTheDirectoriesOnTheWayToTheKeptPath) {
  const fs::path dest = sandbox_.root() / "dest";
  Make("dest/old.txt");
  Make("dest/.hidden");
  Make("dest/a/old-a.txt");
  Make("dest/a/b/old-b.txt");
  Make("source/new.txt", "new");
  Make("source/a/new-a.txt", "new a");
  Make("source/a/b/new-b.txt", "new b");
  fs::create_symlink(sandbox_.root() / "outside", sandbox_.root() / "source/link");
  // Equal inodes after the replacement show that a and a/b are the same directories, not new ones
  // under the old names.
  const ino_t a = Inode(dest / "a");
  const ino_t b = Inode(dest / "a/b");

  // A reviewer's shell working in the kept directory sees the new files.
  const std::string kept = (dest / "a/b").string();
  const pid_t shell = ::fork();
  if (shell == 0) {
    // execl returns only on failure. The child then leaves through _exit, which skips the exit
    // handlers and stream buffers inherited from the test process.
    if (::chdir(kept.c_str()) == 0) ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(shell, 0);
  // fork can return before the child has changed directory, so the replacement has to wait until
  // /proc shows the child inside a/b.
  ASSERT_TRUE(testing_support::WaitFor([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(shell) + "/cwd", ec) == dest / "a/b";
  }));
  // The last argument is the kept path. The directory a above it stays too, but the old files in
  // both are exchanged for the source's.
  ASSERT_TRUE(ContainedTree::ReplaceTreeContentsNoFollow(dest.string(), (sandbox_.root() / "source").string(),
                                                         (dest / "a/b").string()));
  EXPECT_EQ(Inode(dest / "a"), a);
  EXPECT_EQ(Inode(dest / "a/b"), b);
  // Linux marks this link as deleted once the directory is removed, so an exact match means the
  // child still works in a live directory.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(shell) + "/cwd"), dest / "a/b");
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  EXPECT_EQ(sandbox_.ReadFile(dest / "new.txt"), "new");
  EXPECT_EQ(sandbox_.ReadFile(dest / "a/new-a.txt"), "new a");
  EXPECT_EQ(sandbox_.ReadFile(dest / "a/b/new-b.txt"), "new b");
  // The link's target does not exist, yet the link arrives as a link: it is copied, not followed.
  EXPECT_TRUE(fs::is_symlink(dest / "link"));
  for (const char* gone : {"old.txt", ".hidden", "a/old-a.txt", "a/b/old-b.txt"}) EXPECT_FALSE(fs::exists(dest / gone)) << gone;

  // An empty source only clears: a remains as the kept path, while a/b, which lies below it, goes.
  ASSERT_TRUE(ContainedTree::ReplaceTreeContentsNoFollow(dest.string(), "", (dest / "a").string()));
  EXPECT_EQ(Inode(dest / "a"), a);
  EXPECT_TRUE(fs::is_empty(dest / "a"));
  EXPECT_FALSE(fs::exists(dest / "new.txt"));
}

TEST_F(ContainedTreeTest, PruningKeepsTheAcceptedFilesAndTheTopLevelGit) {
  const fs::path root = sandbox_.root() / "snap";
  Make("snap/.git/HEAD");
  Make("snap/keep.txt");
  Make("snap/drop.txt");
  // This one is named .git as well, but it is not at the top level, so it goes along with sub.
  Make("snap/sub/.git");
  Make("snap/empty/deeper/drop");
  fs::create_symlink(root / "keep.txt", root / "linked.txt");
  // linked.txt is on the list and is still removed, because it is a symbolic link. Directories
  // left without an accepted file go as well.
  ASSERT_TRUE(ContainedTree::RemoveFilesOutsideManifest(root.string(), {"keep.txt", "linked.txt"}, true, {}));
  EXPECT_TRUE(fs::exists(root / ".git/HEAD"));
  EXPECT_TRUE(fs::exists(root / "keep.txt"));
  // symlink_status looks at the link itself; plain exists would follow linked.txt to keep.txt and
  // report it as present.
  for (const char* gone : {"drop.txt", "sub", "empty", "linked.txt"}) EXPECT_FALSE(fs::exists(fs::symlink_status(root / gone))) << gone;

  EXPECT_EQ(ContainedTree::FirstRemovableComponent(root.string(), "keep.txt"), (root / "keep.txt").string());
  // Nothing exists along this path, so there is nothing to remove and the answer is empty.
  EXPECT_EQ(ContainedTree::FirstRemovableComponent(root.string(), "missing/x"), "");
}

}  // namespace
}  // namespace drav
