/*
 * Creates the workspaces the daemon owns: empty scratch repositories, and standalone snapshots
 * borrowed from a source repository, which can later be refreshed from that source. Snapshot work
 * goes to a randomly named sibling of the final path first and reaches that path only once the
 * build has succeeded. The review context takes a parallel path: the snapshot build yields a
 * generation, and PublishReviewContextGeneration moves it to its final id after the tree is in
 * place. Failures come back as Result values, and each operation then deletes the temporary trees
 * it made.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fs/contained_path.h"
#include "core/fs/path_text.h"
#include "core/fs/secure_random.h"
#include "daemon/config/daemon_config.h"
#include "daemon/worktrees/contained_tree.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// Follows symbolic links, so a link to a directory counts. A failed stat of whatever cause,
// including a missing path, reads as false.
bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The names of the two workspace kinds come from agent ids, but a name is a
// single entry of its root and nothing else.
Result<void> CheckName(std::string_view name) {
  // Both creators call this before joining the name to a root, since every later path, the ones
  // deleted on failure included, derives from that join.
  if (!IsPlainFileName(name)) return ReasonRefusal("invalid_workspace_name", name);
  return Result<void>();
}

}  // namespace

// Makes the directory first and then runs git init inside it, so a failure after that point has to
// remove the directory again. The token is looked at once, just before git starts; the git run
// itself is bounded by its timeout.
asio::awaitable<Result<WorktreeInfo>> WorktreeManager::CreateScratchAsync(std::string name, CancelToken cancel) {
  if (Result<void> valid = CheckName(name); !valid) co_return valid.error();
  const std::string root = FullPath(JoinPath(config_.paths.worktree_root, "scratch"));
  if (Result<void> made = ContainedTree::CreateOwnerOnlyDirectory(root); !made) co_return made.error();
  const std::string workspace = JoinPath(root, name);
  Result<bool> present = IsPresentEntry(workspace);
  if (!present) co_return present.error();
  // Refusing an entry found here keeps the failure cleanup below from deleting a workspace that
  // was already there.
  if (*present) co_return ReasonRefusal("scratch_workspace_exists", workspace);
  if (Result<void> made = ContainedTree::CreateOwnerOnlyDirectory(workspace); !made) co_return made.error();
  auto build = [&]() -> asio::awaitable<Result<void>> {
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    GitRunSpec spec;
    spec.directory = workspace;
    spec.timeout = GitRunner::kGitTimeout;
    co_return co_await git_.RunGit(std::move(spec), {"init", "--quiet"});
  };
  if (Result<void> built = co_await build(); !built) {
    // A failed cleanup is reported in place of the build error, because it means a directory was
    // left behind under this name.
    if (Result<void> gone = ContainedTree::DeleteTreeNoFollow(workspace); !gone) co_return gone.error();
    co_return built.error();
  }
  WorktreeInfo info;
  info.path = workspace;
  info.branch = std::string();
  // A scratch workspace has no repository it was taken from, so it names itself as the source.
  info.source_repo = workspace;
  info.is_standalone = true;
  info.owns_branch = true;
  co_return info;
}

// Builds the snapshot under a temporary name, renames it into place, publishes its review context
// and then makes sure the caller's working directory exists inside it. The checks up to the root
// separation come before anything is created.
asio::awaitable<Result<WorktreeInfo>> WorktreeManager::CreateBorrowedSnapshotAsync(std::string source_repo_root,
                                                                                  std::string cwd,
                                                                                  std::optional<std::string> name,
                                                                                  CancelToken cancel) {
  const std::string source = FullPath(source_repo_root);
  const std::string working = FullPath(cwd);
  if (!PathIsUnder(working, source)) co_return ReasonRefusal("borrowed_snapshot_cwd_outside_source");
  if (!IsDirectory(working)) co_return ReasonRefusal("borrowed_snapshot_cwd_missing");
  Result<std::string> relative = co_await identity_.ReadGitRelativeCwdAsync(source, working, cancel);
  if (!relative) co_return relative.error();
  const std::string snapshots_root = FullPath(JoinPath(config_.paths.worktree_root, "borrowed-snapshots"));
  // Must hold before the snapshots root is created: the copy and the repository it is read from
  // may not overlap.
  if (Result<void> separate = ContainedPaths::EnsureSeparateRoots(source, snapshots_root); !separate) {
    co_return separate.error();
  }
  if (Result<void> made = ContainedTree::CreateOwnerOnlyDirectory(snapshots_root); !made) co_return made.error();
  const std::string snapshot_name = name.value_or("borrowed-" + RandomHex(16));
  if (Result<void> valid = CheckName(snapshot_name); !valid) co_return valid.error();
  const std::string snapshot = JoinPath(snapshots_root, snapshot_name);
  // A sibling of the final path, so the rename stays within one directory. For the name "s1" it is
  // "s1.preparing-" plus random hex.
  const std::string preparing = snapshot + ".preparing-" + RandomHex(8);
  const std::string review_root = ReviewContextRootFor(snapshot);
  // Tells the cleanup whether the tree at the final path is this call's own. If the rename fails
  // because that name is taken, this stays false and the existing snapshot tree is not deleted.
  bool moved = false;
  auto build = [&]() -> asio::awaitable<Result<WorktreeInfo>> {
    Result<std::optional<BorrowedReviewContextGeneration>> generation =
        co_await BuildIndependentSnapshotAsync(source, preparing, *relative, {}, review_root, cancel);
    if (!generation) co_return generation.error();
    if (!*generation) co_return ReasonRefusal("borrowed_snapshot_review_context_missing");
    // RENAME_NOREPLACE makes the existence test and the move one atomic step; a plain rename could
    // replace an empty directory already at that path.
    if (::renameat2(AT_FDCWD, preparing.c_str(), AT_FDCWD, snapshot.c_str(), RENAME_NOREPLACE) != 0) {
      co_return Error::FromErrno(errno, "Cannot move the snapshot to", snapshot);
    }
    moved = true;
    Result<BorrowedReviewContextGeneration> published = PublishReviewContextGeneration(**generation, review_root);
    if (!published) co_return published.error();
    std::string path = snapshot;
    // An empty relative path means the caller stood at the repository root, so the snapshot root
    // itself is the answer.
    if (!relative->empty()) {
      Result<std::string> inside = ContainedPaths::ContainedPath(snapshot, *relative);
      if (!inside) co_return inside.error();
      if (Result<void> parents = ContainedTree::EnsureParentDirectories(snapshot, *inside); !parents) {
        co_return parents.error();
      }
      // The directory may already have come with the snapshot, so EEXIST is not an error.
      if (::mkdir(inside->c_str(), 0755) != 0 && errno != EEXIST) {
        co_return Error::FromErrno(errno, "Cannot create", *inside);
      }
      path = *inside;
    }
    WorktreeInfo info;
    info.path = path;
    info.branch = std::string();
    info.source_repo = source;
    info.is_standalone = true;
    info.snapshot_root = snapshot;
    info.review_context_root = review_root;
    info.review_context_generation = std::move(*published);
    info.git_relative_cwd = *relative;
    info.owns_branch = true;
    co_return info;
  };
  Result<WorktreeInfo> built = co_await build();
  if (!built) {
    // Deletions run in order and stop at the first that fails; that failure then replaces the
    // build error.
    Result<void> cleaned = ContainedTree::DeleteTreeNoFollow(preparing);
    if (cleaned && moved) cleaned = ContainedTree::DeleteTreeNoFollow(snapshot);
    if (cleaned) cleaned = ContainedTree::DeleteTreeNoFollow(review_root);
    if (!cleaned) co_return cleaned.error();
  }
  co_return built;
}

// Builds a fresh tree beside the target, replaces the target's contents with it and publishes the
// new review context last, so a generation appears under its id only once the target has been
// replaced.
asio::awaitable<Result<BorrowedReviewContextGeneration>> WorktreeManager::SyncBorrowedSnapshotFromSourceAsync(
    std::string source_repo_root, std::string target_worktree_path, std::optional<std::string> git_relative_cwd,
    std::vector<std::string> exclusions, std::optional<std::string> review_context_root, CancelToken cancel) {
  if (source_repo_root.empty()) {
    co_return Error::Make(ErrorReason::kArgument, "Source repo root must not be empty. (Parameter 'sourceRepoRoot')");
  }
  if (target_worktree_path.empty()) {
    co_return Error::Make(ErrorReason::kArgument,
                          "Target worktree path must not be empty. (Parameter 'targetWorktreePath')");
  }
  // Absent and empty differ: absent is refused, while empty stands for the repository root and
  // leaves kept equal to target.
  if (!git_relative_cwd) {
    co_return Error::Make(ErrorReason::kArgument, "Value cannot be null. (Parameter 'gitRelativeCwd')");
  }
  const std::string source = FullPath(source_repo_root);
  const std::string target = FullPath(target_worktree_path);
  std::string kept = target;
  if (!git_relative_cwd->empty()) {
    Result<std::string> inside = ContainedPaths::ContainedPath(target, *git_relative_cwd);
    if (!inside) co_return inside.error();
    kept = *inside;
  }
  if (source == target) co_return Error::Make(ErrorReason::kInvalidOperation, "Source and target paths are the same: " + source);
  if (!IsDirectory(source)) co_return Error::Make(ErrorReason::kInvalidOperation, "Source repo root does not exist: " + source);
  struct stat info {};
  // Only existence is tested, because .git is a directory in an ordinary clone but a file in a
  // linked worktree.
  if (::stat(JoinPath(source, ".git").c_str(), &info) != 0) {
    co_return Error::Make(ErrorReason::kInvalidOperation,
                          "Source path does not appear to be a git repo (no .git entry): " + source);
  }
  const std::optional<std::string> parent = DirectoryPart(target);
  if (!parent || target == "/") {
    co_return Error::Make(ErrorReason::kInvalidOperation, "Snapshot target has no parent directory.");
  }
  // For the target "/w/snap" this gives "/w/snap.refresh-" plus random hex, next to the target
  // rather than inside the tree being replaced.
  const std::string refresh = JoinPath(*parent, std::string(FileNamePart(target)) + ".refresh-" + RandomHex(8));
  // Lives outside the closure so that the cleanup can still find the generation's storage when a
  // step after the build fails.
  std::optional<BorrowedReviewContextGeneration> built_generation;
  auto sync = [&]() -> asio::awaitable<Result<BorrowedReviewContextGeneration>> {
    Result<std::optional<BorrowedReviewContextGeneration>> generation = co_await BuildIndependentSnapshotAsync(
        source, refresh, *git_relative_cwd, exclusions, review_context_root, cancel);
    if (!generation) co_return generation.error();
    built_generation = *generation;
    if (Result<void> replaced = ContainedTree::ReplaceTreeContentsNoFollow(target, refresh, kept); !replaced) {
      co_return replaced.error();
    }
    if (!*generation || !review_context_root) co_return ReasonRefusal("borrowed_snapshot_review_context_missing");
    co_return PublishReviewContextGeneration(**generation, *review_context_root);
  };
  Result<BorrowedReviewContextGeneration> answer = co_await sync();
  // A failed publish has not renamed anything, so storage_path still names the unpublished
  // directory. After a successful publish answer holds a value and this is skipped.
  if (!answer && built_generation) (void)ContainedTree::DeleteTreeNoFollow(built_generation->storage_path);
  // The refresh tree is removed on success and failure alike. A failed removal is reported only
  // when the sync succeeded, so it never hides an earlier error.
  if (Result<void> gone = ContainedTree::DeleteTreeNoFollow(refresh); !gone && answer) co_return gone.error();
  co_return answer;
}

}  // namespace drav
