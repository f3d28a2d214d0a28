#pragma once

// The one object through which the daemon gets, hardens and removes the
// directories its agents work in. Agent worktrees are detached linked
// worktrees cut under "<repo>/.brindaval/worktrees/<name>" and populated
// with every branch-controlled code path off (filter drivers, hooks,
// submodule recursion, committed vendor MCP configuration); a directory
// without commits gets a standalone snapshot (a copy with a repository of
// its own) there instead. Removal never destroys work the user has not
// saved: uncommitted changes (not counting the daemon's own writes),
// commits nothing else reaches, or any doubt keep the checkout, with a reason
// that completes the words "it holds". Every write into a user's repository
// re-checks the repository's identity first. The orphan sweep at start-up
// removes what no resumable agent still needs.
//
// The manager owns the pieces that share its git runner and repository
// identity: the checkout hardening it applies to every checkout it populates
// (CheckoutHardening), and, handed out, where a hand-off starts
// (HandoffStarts) and the review-context generations
// (ReviewContextGenerations). The path rules, the rest of the checkout
// hardening and the snapshot copy are plain functions beside it
// (worktree_layout.h, worktree_hardening.h, independent_snapshot.h).

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/control/handoff_messages.h"
#include "core/git/git_runner.h"
#include "core/git/repository_identity.h"
#include "core/logging/log.h"
#include "daemon/worktrees/checkout_contents.h"
#include "daemon/worktrees/checkouts_of_this_run.h"
#include "daemon/worktrees/daemon_written_files.h"
#include "daemon/worktrees/handoff_start.h"
#include "daemon/worktrees/review_context_generations.h"
#include "daemon/worktrees/review_context_manifest.h"
#include "daemon/worktrees/snapshot_manifest.h"
#include "daemon/worktrees/worktree_hardening.h"
#include "daemon/worktrees/worktree_info.h"
#include "daemon/worktrees/worktree_names.h"
#include "daemon/worktrees/worktree_repo_list.h"

namespace drav {

class DaemonConfig;

// Pause points of the standalone snapshot path; the daemon's never wait.
class ISnapshotBarrier {
 public:
  virtual ~ISnapshotBarrier() = default;
  virtual boost::asio::awaitable<void> WaitAsync() = 0;
};

// The outcome of a removal. `kept_because` completes "it holds" (or names
// what a moved repository left behind); none when everything the daemon
// may remove was removed.
struct WorktreeRemoval {
  std::optional<std::string> kept_because;
  bool tree_removed = false;
  bool Kept() const { return kept_because.has_value(); }
  static WorktreeRemoval Removed() { return WorktreeRemoval{std::nullopt, true}; }
  bool operator==(const WorktreeRemoval&) const = default;
};

class WorktreeManager {
 public:
  static constexpr std::string_view kReviewRefPrefix = "refs/drav/review/";
  static constexpr std::string_view kClaimPrefix = ".drav-claim-";
  static constexpr std::string_view kDaemonBranchPrefix = "brindaval/";
  static constexpr std::string_view kSnapshotAuthorEmail = "drav@localhost";

  static constexpr LogMessage kLogWorktreeBase{1681012311, LogLevel::kDebug, "LogWorktreeBase",
                                               "Worktree {Path} starts from {BaseRef} via {Source}"};
  static constexpr LogMessage kLogSkippedLink{
      1877078367, LogLevel::kWarning, "LogSkippedLink",
      "Skipped link {Path} in standalone snapshot: target {Target} is rooted or leaves the source"};
  static constexpr LogMessage kLogBaselineNotRecorded{
      184627226, LogLevel::kWarning, "LogBaselineNotRecorded",
      "Could not record the daemon-written files of {Checkout}; its changes count as the agent's\n{Error}"};
  static constexpr LogMessage kLogCleaningUp{635226309, LogLevel::kInformation, "LogCleaningUp",
                                             "Cleaning up orphaned worktree: {Path}"};
  static constexpr LogMessage kLogCleanupFailed{1302462306, LogLevel::kWarning, "LogCleanupFailed",
                                                "Failed to clean up {Path}\n{Error}"};
  static constexpr LogMessage kLogOrphanKept{
      105493255, LogLevel::kWarning, "LogOrphanKept",
      "Kept left-behind worktree {Path}: {Reason}. Remove it with `git worktree remove` once the work is saved"};
  // The clause the sweep's warning gives for a kept directory: what it
  // holds ("it holds 1 uncommitted change"), or what stood in the way of
  // its removal as said ("its git status could not be read").
  static std::string OrphanKeptClause(std::string_view reason);
  // Why a clean linked worktree that git would not unregister is kept, on
  // `branch` (empty for a detached HEAD).
  static std::string NotUnregisteredReason(std::string_view branch);
  static constexpr LogMessage kLogHalfMadeRemoved{
      105493256, LogLevel::kInformation, "LogHalfMadeRemoved",
      "Removing half-made worktree {Path}: its creation never finished and no agent started in it"};
  static constexpr LogMessage kLogIgnoredFilesRemoved{
      105493257, LogLevel::kInformation, "LogIgnoredFilesRemoved",
      "Removing worktree {Path} also deletes the files git ignores there: {Files}"};
  static constexpr LogMessage kLogOrphanCheckFailed{
      2098264440, LogLevel::kWarning, "LogOrphanCheckFailed",
      "Could not check left-behind worktree {Path} for unsaved work; keeping it\n{Error}"};

  // All must outlive the manager; `git` carries the clock of every git limit.
  // `repos` records every repository a worktree is cut in, for the sweep.
  WorktreeManager(const DaemonConfig& config, Logger logger, ISnapshotBarrier& barrier, GitRunner& git,
                  WorktreeRepoList& repos);

  // Names.
  // Lower-cased: names are compared ignoring case.
  boost::asio::awaitable<Result<std::set<std::string>>> ListFetchedRefsAsync(std::string repo);
  // With no random source, the process-wide secure one.
  boost::asio::awaitable<Result<std::string>> PickWorktreeNameAsync(std::string repo, std::string worktrees_root,
                                                                    INameRandom* random = nullptr);

  // Beside a worktree being made, "<path>.creating" stays until its agent
  // starts: a daemon killed meanwhile leaves a half-made checkout that the
  // sweep removes whatever it holds.
  static constexpr std::string_view kCreatingSuffix = ".creating";
  // The agent started in `path`: the worktree is no longer being made.
  void AgentStarted(const std::string& path) const;

  // Creation. A populated checkout at the answer's path, or an error with no
  // worktree left behind (unless the repository moved meanwhile).
  boost::asio::awaitable<Result<WorktreeInfo>> CreateAsync(std::string repo, std::optional<std::string> name = {},
                                                           std::optional<std::string> base_ref = {});
  boost::asio::awaitable<Result<WorktreeInfo>> CreateStandaloneAsync(std::string repo, std::string pinned,
                                                                     std::string name, std::string worktrees_root,
                                                                     std::string destination);
  boost::asio::awaitable<Result<void>> CheckoutInTargetContextAsync(std::string checkout, std::string repo,
                                                                    std::string pinned,
                                                                    std::optional<std::string> common_dir);
  boost::asio::awaitable<Result<void>> StripOrRollBackAsync(WorktreeInfo info, std::string pinned,
                                                            std::optional<std::string> common_dir);
  // Marks tracked workspace MCP files missing from the checkout skip-worktree.
  boost::asio::awaitable<Result<void>> SkipStrippedIndexEntriesAsync(std::string checkout);
  boost::asio::awaitable<Result<WorktreeInfo>> BuildStandaloneSnapshotAsync(std::string source_root, std::string pinned,
                                                                            std::string destination);

  // Around a vendor launcher's writes into a checkout: what the daemon-written
  // paths hold before, then the baseline from that once the writes finished
  // or failed. A baseline that cannot be recorded is logged; the checkout's
  // changes then count as the agent's, which keeps its work.
  StampMap StampDaemonPaths(const std::string& checkout) const;
  void RecordDaemonBaseline(const std::string& checkout, const StampMap& before);

  // Removal.
  boost::asio::awaitable<Result<WorktreeRemoval>> RemoveAsync(WorktreeInfo worktree, bool delete_branch,
                                                              bool check_unsaved_work);

  // The orphan sweep, once at start-up with the directories resumable
  // agents still need: the daemon's worktree root, the worktrees roots of
  // the allow-list's entries and of every repository the daemon recorded.
  // What this process has cut, or is cutting, is never an orphan.
  boost::asio::awaitable<Result<void>> CleanupOrphanedAsync(std::optional<std::set<std::string>> active_paths);
  boost::asio::awaitable<Result<void>> CleanupDirectoryAsync(std::string directory,
                                                             const std::vector<std::string>& active_full_paths,
                                                             std::vector<std::string> skip_names, bool check_work);
  boost::asio::awaitable<std::optional<std::string>> LeftBehindWorkAsync(std::string directory);
  boost::asio::awaitable<Result<std::optional<WorktreeInfo>>> LeftWorktreeAsync(std::string directory);
  boost::asio::awaitable<bool> UnregisterLeftWorktreeAsync(std::string directory);

  // Independent snapshots: a clone of the source checkout's commit with its
  // working files (tracked and untracked, not ignored) laid on top, in a
  // destination that does not exist yet, sharing nothing with the source.
  // Read twice around the copy; a source that moved meanwhile is built once
  // more, then refused with kReasonSourceChanged. Answers the preparing
  // review-context generation (none without a root).
  static constexpr LogMessage kLogSyncCompleted{91535773, LogLevel::kInformation, "LogSyncCompleted",
                                                "Synced {FileCount} files from {Source} into worktree {Target}"};
  boost::asio::awaitable<Result<std::optional<BorrowedReviewContextGeneration>>> BuildIndependentSnapshotAsync(
      std::string source, std::string destination, std::string git_relative_cwd, std::vector<std::string> exclusions,
      std::optional<std::string> review_context_root, CancelToken cancel);
  boost::asio::awaitable<Result<SourceManifest>> ReadSourceManifestAsync(std::string source, SnapshotExclusionPlan plan,
                                                                         bool case_sensitive,
                                                                         std::vector<std::string> submodule_prefixes,
                                                                         CancelToken cancel);
  boost::asio::awaitable<Result<std::vector<std::string>>> RunLsFilesPrefixedAsync(std::string directory,
                                                                                   std::string prefix,
                                                                                   std::vector<std::string> args,
                                                                                   CancelToken cancel);
  boost::asio::awaitable<Result<void>> ApplyReservedIndexPolicyAsync(std::string destination,
                                                                     SnapshotExclusionPlan plan, bool case_sensitive,
                                                                     CancelToken cancel);

  // Workspaces the daemon owns outright, under WorktreeRoot (0700).
  boost::asio::awaitable<Result<WorktreeInfo>> CreateScratchAsync(std::string name, CancelToken cancel);
  boost::asio::awaitable<Result<WorktreeInfo>> CreateBorrowedSnapshotAsync(std::string source_repo_root,
                                                                           std::string cwd,
                                                                           std::optional<std::string> name,
                                                                           CancelToken cancel);
  // Rebuilds the snapshot from the source beside it and swaps the contents
  // in, keeping the reviewer's working directory the same directory; answers
  // the newly published generation.
  boost::asio::awaitable<Result<BorrowedReviewContextGeneration>> SyncBorrowedSnapshotFromSourceAsync(
      std::string source_repo_root, std::string target_worktree_path, std::optional<std::string> git_relative_cwd,
      std::vector<std::string> exclusions, std::optional<std::string> review_context_root, CancelToken cancel);

  // Where a hand-off successor would start, and whether a start carries the
  // session's work.
  HandoffStarts& handoff_starts() { return handoff_starts_; }
  // Review-context generations: the manifests of a borrowed snapshot's
  // reserved paths.
  ReviewContextGenerations& review_contexts() { return review_contexts_; }

  // The successor's worktree at exactly `start`, re-checking inside the
  // metadata gate that the local branch is still where the start saw it
  // ("handoff_start_changed: " otherwise); nothing stays behind a failure.
  boost::asio::awaitable<Result<WorktreeInfo>> CreateHandoffAsync(std::string repo, HandoffStart start,
                                                                  std::optional<std::string> name, CancelToken cancel);

 private:
  // Where a new worktree of `repo` goes: its pinned source, the worktrees
  // root, the name (picked when none is given) and the path.
  struct NewWorktreeTarget {
    std::string pinned;
    std::string root;
    std::string name;
    std::string path;
  };
  boost::asio::awaitable<Result<NewWorktreeTarget>> NewWorktreeTargetAsync(const std::string& repo,
                                                                           std::optional<std::string> name);
  // CreateAsync's work once the target is marked being made.
  boost::asio::awaitable<Result<WorktreeInfo>> CreateMarkedAsync(std::string repo, NewWorktreeTarget target,
                                                                 std::optional<std::string> base_ref);
  struct BaseSource;
  boost::asio::awaitable<Result<BaseSource>> ResolveBaseAsync(const std::string& repo, const std::string& pinned,
                                                              const std::optional<std::string>& common,
                                                              const std::string& base_ref,
                                                              const std::string& worktree_name);

  struct RemovalState;
  boost::asio::awaitable<Result<bool>> StillThereAsync(RemovalState& state, const WorktreeInfo& worktree);
  boost::asio::awaitable<Result<void>> RemoveTreeAndBranchAsync(RemovalState& state, const WorktreeInfo& worktree,
                                                                const std::string& repo, bool delete_branch);
  boost::asio::awaitable<Result<std::optional<BorrowedReviewContextGeneration>>> BuildSnapshotAttemptAsync(
      const std::string& source, const std::string& destination, const std::string& git_relative_cwd,
      const std::vector<std::string>& exclusions, const std::optional<std::string>& review_context_root,
      CancelToken cancel);
  // The steps of one attempt: the clone of the source's commit with nothing
  // checked out, the copy of the source's files and its checks, and the
  // second read that tells whether the source moved meanwhile.
  boost::asio::awaitable<Result<void>> CloneSnapshotAsync(const std::string& source, const std::string& destination,
                                                          const std::string& parent, const std::string& bundle,
                                                          const std::string& expected_head);
  boost::asio::awaitable<Result<void>> CopySnapshotAsync(const std::string& source, const std::string& destination,
                                                         const SnapshotExclusionPlan& plan, bool case_sensitive,
                                                         const SourceManifest& manifest, CancelToken cancel);
  boost::asio::awaitable<Result<void>> CheckSourceUnchangedAsync(const std::string& source,
                                                                 const SnapshotExclusionPlan& plan, bool case_sensitive,
                                                                 const std::vector<std::string>& prefixes,
                                                                 const std::string& expected_head,
                                                                 const std::string& listing,
                                                                 const SourceManifest& manifest, CancelToken cancel);
  boost::asio::awaitable<Result<WorktreeInfo>> AddWorktreeAsync(std::string repo, std::string pinned,
                                                                std::optional<std::string> common_dir, std::string path,
                                                                std::optional<std::string> at);

  const DaemonConfig& config_;
  Logger logger_;
  ISnapshotBarrier& barrier_;
  GitRunner& git_;
  CheckoutContents contents_;
  CheckoutHardening hardening_;
  WorktreeRepoList& repos_;
  CheckoutsOfThisRun checkouts_;
  RepositoryIdentity identity_;
  HandoffStarts handoff_starts_;
  ReviewContextGenerations review_contexts_;
};

}  // namespace drav
