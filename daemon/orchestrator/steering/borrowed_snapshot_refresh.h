#pragma once

// Brings a snapshot reviewer's copy of the user's checkout up to date before
// each round of input, and points the reviewer's permission bridge at the
// new review context. Runs inside the agent's delivery section, so no input
// reaches the reviewer while its snapshot changes. A refresh that fails
// (the source no longer allowed or now another directory, a turn that never
// ends, the synchronisation or the bridge failing, 30 s in all) refuses the
// round and ends the reviewer: it never reviews a stale or substituted tree.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/permissions/permission_bridge_address.h"
#include "daemon/permissions/reviewer_grants.h"
#include "daemon/worktrees/borrow_authorizer.h"

namespace drav {

class WorktreeManager;

// The parts of a snapshot reviewer's worktree the refresh reads.
struct SnapshotWorktree {
  std::string path;
  std::optional<std::string> source_repo;
  std::optional<std::string> snapshot_root;
  std::optional<std::string> review_context_root;
  std::optional<std::string> git_relative_cwd;
};

// The worktrees, the borrow authorisation, the snapshot synchronisation and
// the permission bridge, as the refresh uses them.
class IBorrowedSnapshotSources {
 public:
  virtual ~IBorrowedSnapshotSources() = default;
  virtual std::optional<SnapshotWorktree> WorktreeOf(const AgentInstance& agent) const = 0;
  // A fresh authorisation over the daemon's configuration.
  virtual BorrowAuthResult AuthorizeBorrow(const std::string& source) const = 0;
  // Synchronises the snapshot from the source; answers the new generation.
  virtual boost::asio::awaitable<Result<ReviewContextGeneration>> SyncSnapshotAsync(
      std::string source_repo, std::string snapshot_root, std::string git_relative_cwd,
      std::string review_context_root, CancelToken cancel) = 0;
  // Makes the generation the reviewer's current one; answers the one it
  // replaced.
  virtual Result<std::optional<ReviewContextGeneration>> PublishReviewerContext(
      const std::string& bridge_token, ReviewContextGeneration generation) = 0;
  // Deletes a tree without following links.
  virtual void DeleteTree(const std::string& path) = 0;
};

class BorrowedSnapshotRefresh {
 public:
  static constexpr std::chrono::seconds kBudget{30};
  static constexpr std::chrono::seconds kTerminateGrace{10};
  static constexpr std::string_view kEndReason = "borrowed_snapshot_refresh_failed";

  BorrowedSnapshotRefresh(const Clock& clock, CancelToken stopping, Shared<IBorrowedSnapshotSources> sources,
                          Logger logger);

  // True when the round may go ahead (nothing to refresh, or refreshed);
  // false when the refresh failed and the reviewer is being terminated. A
  // cancellation while the daemon stops is the error "cancelled".
  boost::asio::awaitable<Result<bool>> TryRefreshAsync(AgentInstance& agent);

  // Both present, and equal as absolute paths ignoring letter case.
  static bool SamePath(const std::optional<std::string>& a, const std::optional<std::string>& b);

 private:
  boost::asio::awaitable<Result<void>> RefreshAsync(AgentInstance& agent, const std::string& source,
                                                    CancelToken token);

  const Clock& clock_;
  CancelToken stopping_;
  Shared<IBorrowedSnapshotSources> sources_;
  Logger logger_;
};

// The daemon's sources: the agent's worktree record, the borrow
// authorisation over the daemon's configuration, the worktree manager's
// rebuild beside the snapshot, and the permission bridge the reviewer was
// registered with. All must outlive this object.
class DaemonBorrowedSnapshotSources final : public IBorrowedSnapshotSources {
 public:
  static constexpr LogMessage kLogSupersededContextNotDeleted{
      12207, LogLevel::kWarning, "LogSupersededContextNotDeleted",
      "Could not delete the superseded review context {Path}; it goes with the snapshot\n{Error}"};

  DaemonBorrowedSnapshotSources(WorktreeManager& worktrees, const BorrowAuthorizer& borrow,
                                IPermissionBridgeAddress& bridge, Logger logger);

  std::optional<SnapshotWorktree> WorktreeOf(const AgentInstance& agent) const override;
  BorrowAuthResult AuthorizeBorrow(const std::string& source) const override;
  boost::asio::awaitable<Result<ReviewContextGeneration>> SyncSnapshotAsync(std::string source_repo,
                                                                            std::string snapshot_root,
                                                                            std::string git_relative_cwd,
                                                                            std::string review_context_root,
                                                                            CancelToken cancel) override;
  Result<std::optional<ReviewContextGeneration>> PublishReviewerContext(const std::string& bridge_token,
                                                                        ReviewContextGeneration generation) override;
  void DeleteTree(const std::string& path) override;

 private:
  WorktreeManager& worktrees_;
  const BorrowAuthorizer& borrow_;
  IPermissionBridgeAddress& bridge_;
  Logger logger_;
};

// The input delivery's refresh: a round goes ahead only when the refresh
// let it (a failed refresh ends the reviewer; a stopping daemon delivers
// nothing more).
class RefreshedBorrowedSnapshots final : public IBorrowedSnapshots {
 public:
  explicit RefreshedBorrowedSnapshots(BorrowedSnapshotRefresh refresh);
  boost::asio::awaitable<bool> RefreshAsync(std::shared_ptr<AgentInstance> agent) override;

 private:
  BorrowedSnapshotRefresh refresh_;
};

}  // namespace drav
