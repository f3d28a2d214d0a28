#include "daemon/orchestrator/steering/borrowed_snapshot_refresh.h"

#include <boost/asio/awaitable.hpp>

#include "daemon/orchestrator/flow_services.h"
#include "daemon/worktrees/contained_tree.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

namespace asio = boost::asio;

namespace {

inline constexpr LogMessage kLogBorrowedSnapshotRefreshFailed{
    12206, LogLevel::kWarning, "LogBorrowedSnapshotRefreshFailed",
    "Failed to refresh borrowed-checkout snapshot for agent {AgentId}; rejecting the round and terminating the "
    "reviewer: {Error}"};

Error SnapshotFailure(std::string message) { return Error::Make(ErrorReason::kInvalidOperation, std::move(message)); }

}  // namespace

BorrowedSnapshotRefresh::BorrowedSnapshotRefresh(const Clock& clock, CancelToken stopping,
                                                 Shared<IBorrowedSnapshotSources> sources, Logger logger)
    : clock_(clock), stopping_(std::move(stopping)), sources_(std::move(sources)), logger_(std::move(logger)) {}

bool BorrowedSnapshotRefresh::SamePath(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Paths compare ordinally: on Linux /r/A and /r/a are two checkouts.
  if (!a || !b || a->empty() || b->empty()) return false;
  return SameFileSystemPath(a, b);
}

asio::awaitable<Result<void>> BorrowedSnapshotRefresh::RefreshAsync(AgentInstance& agent, const std::string& source,
                                                                    CancelToken token) {
  co_await agent.runtime->WaitForTurnIdleAsync(token);
  if (token.IsCancelled()) co_return Error::Cancelled();

  std::optional<SnapshotWorktree> worktree = sources_->WorktreeOf(agent);
  if (!worktree) co_return SnapshotFailure("borrowed_snapshot_worktree_missing");
  const BorrowAuthResult auth = sources_->AuthorizeBorrow(source);
  if (!auth.allowed || !SamePath(auth.canonical_cwd, source) ||
      !SamePath(auth.canonical_git_root, worktree->source_repo)) {
    co_return SnapshotFailure("borrow_auth_failed: " + auth.reason.value_or("source_identity_changed"));
  }
  if (!worktree->git_relative_cwd) co_return SnapshotFailure("borrowed_snapshot_git_relative_cwd_missing");
  if (!worktree->review_context_root) co_return SnapshotFailure("borrowed_snapshot_review_context_missing");
  Result<ReviewContextGeneration> generation =
      co_await sources_->SyncSnapshotAsync(*worktree->source_repo, worktree->snapshot_root.value_or(worktree->path),
                                           *worktree->git_relative_cwd, *worktree->review_context_root, token);
  if (!generation) co_return generation.error();
  if (!agent.reviewer_bridge_token) co_return SnapshotFailure("borrowed_snapshot_review_context_token_missing");
  Result<std::optional<ReviewContextGeneration>> replaced =
      sources_->PublishReviewerContext(*agent.reviewer_bridge_token, std::move(*generation));
  if (!replaced) co_return replaced.error();
  if (*replaced) sources_->DeleteTree((*replaced)->storage_path);
  co_return Result<void>();
}

asio::awaitable<Result<bool>> BorrowedSnapshotRefresh::TryRefreshAsync(AgentInstance& agent) {
  if (!agent.borrowed_snapshot_source || agent.work != WorkLocation::kOwnedWorktree) co_return true;
  Result<void> refreshed = Result<void>();
  bool stopped = false;
  {
    TimeLimit limit = co_await TimeLimit::Start(clock_, kBudget, stopping_);
    try {
      refreshed = co_await RefreshAsync(agent, *agent.borrowed_snapshot_source, limit.Token());
    } catch (const std::exception& failure) {
      refreshed = SnapshotFailure(failure.what());
    }
    if (!refreshed.has_value() && refreshed.error().IsCancelled()) {
      // The daemon stopping is not a failed refresh: the delivery sees the
      // cancellation and the reviewer is left alone.
      stopped = stopping_.IsCancelled();
      if (!stopped) refreshed = Error::Make(ErrorReason::kTimeout, "the refresh took longer than 30 s");
    }
  }
  Result<bool> answer(true);
  if (stopped) {
    answer = Result<bool>(Error::Cancelled());
  } else if (!refreshed.has_value()) {
    logger_.Log(kLogBorrowedSnapshotRefreshFailed, agent.id, refreshed.error().message);
    agent.pending_end_reason = std::string(kEndReason);
    co_await agent.runtime->TerminateAsync(std::chrono::duration_cast<std::chrono::nanoseconds>(kTerminateGrace));
    answer = Result<bool>(false);
  }
  co_return answer;
}

DaemonBorrowedSnapshotSources::DaemonBorrowedSnapshotSources(WorktreeManager& worktrees, const BorrowAuthorizer& borrow,
                                                             IPermissionBridgeAddress& bridge, Logger logger)
    : worktrees_(worktrees), borrow_(borrow), bridge_(bridge), logger_(std::move(logger)) {}

std::optional<SnapshotWorktree> DaemonBorrowedSnapshotSources::WorktreeOf(const AgentInstance& agent) const {
  if (!agent.worktree) return std::nullopt;
  const WorktreeInfo& info = *agent.worktree;
  return SnapshotWorktree{.path = info.path,
                          .source_repo = info.source_repo,
                          .snapshot_root = info.snapshot_root,
                          .review_context_root = info.review_context_root,
                          .git_relative_cwd = info.git_relative_cwd};
}

BorrowAuthResult DaemonBorrowedSnapshotSources::AuthorizeBorrow(const std::string& source) const {
  return borrow_.AuthorizeBorrow(source);
}

asio::awaitable<Result<ReviewContextGeneration>> DaemonBorrowedSnapshotSources::SyncSnapshotAsync(
    std::string source_repo, std::string snapshot_root, std::string git_relative_cwd, std::string review_context_root,
    CancelToken cancel) {
  Result<BorrowedReviewContextGeneration> published = co_await worktrees_.SyncBorrowedSnapshotFromSourceAsync(
      std::move(source_repo), std::move(snapshot_root), std::move(git_relative_cwd), {},
      std::move(review_context_root), std::move(cancel));
  if (!published) co_return published.error();
  co_return ReviewerContextOf(*published);
}

Result<std::optional<ReviewContextGeneration>> DaemonBorrowedSnapshotSources::PublishReviewerContext(
    const std::string& bridge_token, ReviewContextGeneration generation) {
  return bridge_.PublishReviewerContext(bridge_token, std::move(generation));
}

void DaemonBorrowedSnapshotSources::DeleteTree(const std::string& path) {
  // The reviewer already reads the new generation; an old one left behind
  // is removed with the snapshot's review-context root.
  if (Result<void> gone = ContainedTree::DeleteTreeNoFollow(path); !gone) {
    logger_.Log(kLogSupersededContextNotDeleted, path, gone.error().message);
  }
}

RefreshedBorrowedSnapshots::RefreshedBorrowedSnapshots(BorrowedSnapshotRefresh refresh) : refresh_(std::move(refresh)) {}

asio::awaitable<bool> RefreshedBorrowedSnapshots::RefreshAsync(std::shared_ptr<AgentInstance> agent) {
  const Result<bool> refreshed = co_await refresh_.TryRefreshAsync(*agent);
  co_return refreshed.has_value() && *refreshed;
}

}  // namespace drav
