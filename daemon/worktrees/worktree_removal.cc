#include <sys/stat.h>

#include <charconv>
#include <set>

#include "core/base/ascii_text.h"
#include "core/fs/path_safety.h"
#include "core/git/git_porcelain.h"
#include "daemon/worktrees/contained_tree.h"
#include "daemon/worktrees/daemon_written_files.h"
#include "daemon/worktrees/worktree_layout.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// A standalone snapshot's trees: its vendor state beside it, its review
// context, and the snapshot itself.
Result<void> DeleteStandaloneTrees(const WorktreeInfo& worktree) {
  if (worktree.snapshot_root) {
    if (Result<void> gone = ContainedTree::DeleteTreeNoFollow(VendorStateRootFor(*worktree.snapshot_root)); !gone) {
      return gone.error();
    }
  }
  if (worktree.review_context_root) {
    if (Result<void> gone = ContainedTree::DeleteTreeNoFollow(*worktree.review_context_root); !gone) {
      return gone.error();
    }
  }
  return ContainedTree::DeleteTreeNoFollow(worktree.snapshot_root.value_or(worktree.path));
}

// What a removal left when the source repository moved under it.
WorktreeRemoval MovedDuringRemoval(const std::string& repo, bool tree_removed) {
  const std::string moved = "its source repository " + repo + " moved during cleanup";
  if (tree_removed) return WorktreeRemoval{"what is left of its branch and fetched ref: " + moved, true};
  return WorktreeRemoval{"nothing the daemon may remove: " + moved, false};
}

}  // namespace

struct WorktreeManager::RemovalState {
  std::optional<std::string> pinned;
  std::optional<std::string> common_dir;
  bool moved = false;
  bool tree_removed = false;
};

asio::awaitable<Result<bool>> WorktreeManager::StillThereAsync(RemovalState& state, const WorktreeInfo& worktree) {
  if (!state.pinned) co_return true;
  if (!state.moved) {
    Result<bool> there =
        co_await identity_.RepositoryStillAtAsync(worktree.SourceRepo(), *state.pinned, state.common_dir);
    if (!there) co_return there.error();
    if (!*there) state.moved = true;
  }
  co_return !state.moved;
}

// Inside the metadata gate: the worktree itself, forced, then its branch
// when the agent owned it, each only while the source is still where it was
// pinned.
asio::awaitable<Result<void>> WorktreeManager::RemoveTreeAndBranchAsync(RemovalState& state,
                                                                        const WorktreeInfo& worktree,
                                                                        const std::string& repo, bool delete_branch) {
  Result<bool> there = co_await StillThereAsync(state, worktree);
  if (!there) co_return there.error();
  if (!*there) co_return Result<void>();
  // A forced removal takes what git ignores (".env", build output) too;
  // the log says what went.
  if (std::optional<std::string> ignored = co_await contents_.IgnoredFilesAsync(worktree.path)) {
    logger_.Log(kLogIgnoredFilesRemoved, worktree.path, *ignored);
  }
  Result<void> removed = co_await git_.RunGit(GitRunSpec{.directory = repo, .timeout = GitRunner::kGitTimeout},
                                              {"worktree", "remove", worktree.path, "--force"});
  if (!removed) co_return removed.error();
  state.tree_removed = true;
  const std::string branch = worktree.BranchName();
  if (delete_branch && worktree.owns_branch && !branch.empty()) {
    Result<bool> still = co_await StillThereAsync(state, worktree);
    if (!still) co_return still.error();
    if (*still) co_await git_.RunGitBestEffort(repo, {"branch", "-D", branch});
  }
  co_return Result<void>();
}

asio::awaitable<Result<WorktreeRemoval>> WorktreeManager::RemoveAsync(WorktreeInfo worktree, bool delete_branch,
                                                                      bool check_unsaved_work) {
  if (worktree.is_standalone) {
    // A snapshot of the standalone kind is the only copy of whatever the
    // agent did in it: it goes only when its own repository is clean.
    if (check_unsaved_work && !worktree.snapshot_root && worktree.SourceRepo() != worktree.path) {
      Result<std::optional<std::string>> unsaved = co_await contents_.StandaloneUnsavedWorkAsync(worktree.path);
      if (!unsaved) co_return unsaved.error();
      if (*unsaved) co_return WorktreeRemoval{*unsaved, false};
    }
    if (Result<void> gone = DeleteStandaloneTrees(worktree); !gone) co_return gone.error();
    AgentStarted(worktree.path);
    checkouts_.Remove(worktree.path);
    co_return WorktreeRemoval::Removed();
  }
  const std::string repo = worktree.SourceRepo();
  RemovalState state;
  if (Result<std::string> canonical = CanonicalPath::TryResolve(repo)) {
    state.pinned = *canonical;
    Result<std::optional<std::string>> common = co_await identity_.ResolvedCommonDirAsync(repo);
    if (!common) co_return common.error();
    state.common_dir = *common;
  }
  if (check_unsaved_work) {
    Result<std::optional<std::string>> unsaved = co_await contents_.UnsavedWorkAsync(worktree);
    if (!unsaved) co_return unsaved.error();
    if (*unsaved) co_return WorktreeRemoval{*unsaved, false};
  }
  auto gated = [&]() { return RemoveTreeAndBranchAsync(state, worktree, repo, delete_branch); };
  if (Result<void> done = co_await WithWorktreeMetadataGate(identity_, repo, gated); !done) co_return done.error();
  if (!state.moved && worktree.fetched_ref && !worktree.fetched_ref->empty()) {
    Result<bool> there = co_await StillThereAsync(state, worktree);
    if (!there) co_return there.error();
    if (*there) co_await git_.RunGitBestEffort(repo, {"update-ref", "-d", *worktree.fetched_ref});
  }
  if (state.moved) co_return MovedDuringRemoval(repo, state.tree_removed);
  // Its marker, if it was never started, goes with it.
  AgentStarted(worktree.path);
  checkouts_.Remove(worktree.path);
  co_return WorktreeRemoval::Removed();
}

}  // namespace drav
