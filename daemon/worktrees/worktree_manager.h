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
// Review-context generations: each generation is one directory holding one
// manifest.json built from the source repository's index at one moment,
// written owner-only under a ".preparing-<id>" name, read back, validated,
// and only then published under its id. Only reserved paths are read from
// the index; for them the index must be clean (stage 0, regular files,
// strict UTF-8 names in NFC, no case-folding collision) or the whole
// generation is refused. Every git child runs through the runner.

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
#include "daemon/worktrees/daemon_written_files.h"
#include "daemon/worktrees/review_context_manifest.h"
#include "daemon/worktrees/snapshot_manifest.h"
#include "daemon/worktrees/worktree_info.h"
#include "daemon/worktrees/worktree_names.h"

namespace drav {

class DaemonConfig;

// Pause points of the standalone snapshot path; the daemon's never wait.
class ISnapshotBarrier {
 public:
  virtual ~ISnapshotBarrier() = default;
  virtual boost::asio::awaitable<void> WaitAsync() = 0;
};

class NoSnapshotBarrier final : public ISnapshotBarrier {
 public:
  boost::asio::awaitable<void> WaitAsync() override { co_return; }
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

struct ReviewContextExtraction {
  std::vector<BorrowedReviewContextEntry> entries;
  std::vector<BorrowedReviewContextOmission> omissions;
  bool operator==(const ReviewContextExtraction&) const = default;
};

class WorktreeManager {
 public:
  // Blobs too large to include are hashed in chunks of this size at most.
  static constexpr size_t kHashChunkBytes = 64 * 1024;

  static constexpr std::string_view kReviewRefPrefix = "refs/drav/review/";
  static constexpr std::string_view kClaimPrefix = ".drav-claim-";
  static constexpr std::string_view kDaemonBranchPrefix = "brindaval/";
  static constexpr std::string_view kSnapshotAuthorEmail = "drav@localhost";
  static constexpr int kMaxKeyLinks = 64;
  static constexpr size_t kReflogChunk = 200;

  static constexpr LogMessage kLogDisabledFilters{
      0, LogLevel::kInformation, "LogDisabledFilters",
      "Disabled git filter drivers for agent worktree creation from {Repo}: {Drivers}. A branch's .gitattributes "
      "selects which driver runs, so a driver with a relative command would execute branch-supplied code."};
  static constexpr LogMessage kLogRemovedMcpConfig{
      0, LogLevel::kInformation, "LogRemovedMcpConfig",
      "Removed branch-authored MCP config from agent worktree {Worktree}: {Paths}. These declare commands some "
      "vendors execute at session start, and a worktree inherits the repo's trust."};
  static constexpr LogMessage kLogWorktreeBase{1681012311, LogLevel::kDebug, "LogWorktreeBase",
                                               "Worktree {Path} starts from {BaseRef} via {Source}"};
  static constexpr LogMessage kLogSkippedLink{
      1877078367, LogLevel::kWarning, "LogSkippedLink",
      "Skipped link {Path} in standalone snapshot: target {Target} is rooted or leaves the source"};
  static constexpr LogMessage kLogBaselineNotRecorded{
      0, LogLevel::kWarning, "LogBaselineNotRecorded",
      "Could not record the daemon-written files of {Checkout}; its changes count as the agent's\n{Error}"};
  static constexpr LogMessage kLogCleaningUp{635226309, LogLevel::kInformation, "LogCleaningUp",
                                             "Cleaning up orphaned worktree: {Path}"};
  static constexpr LogMessage kLogCleanupFailed{1302462306, LogLevel::kWarning, "LogCleanupFailed",
                                                "Failed to clean up {Path}\n{Error}"};
  static constexpr LogMessage kLogOrphanKept{
      105493255, LogLevel::kWarning, "LogOrphanKept",
      "Kept left-behind worktree {Path}: it holds {Reason}. Remove it with `git worktree remove` once the work is "
      "saved"};
  static constexpr LogMessage kLogOrphanCheckFailed{
      2098264440, LogLevel::kWarning, "LogOrphanCheckFailed",
      "Could not check left-behind worktree {Path} for unsaved work; keeping it\n{Error}"};

  // All must outlive the manager; `git` carries the clock of every git limit.
  WorktreeManager(const DaemonConfig& config, Logger logger, ISnapshotBarrier& barrier, GitRunner& git);

  GitRunner& git() { return git_; }

  // Layout, names and the metadata gate.
  static std::string WorktreesRootFor(std::string_view repo);
  // The checkout without trailing "/" + ".vendor-state", beside it.
  static std::string VendorStateRootFor(std::string_view checkout);
  // Absolute and lexically clean, then at most 64 link resolutions; any
  // failure gives the input back.
  static std::string NormalizePathKey(std::string_view path);
  // The final target of the first link on the way, with the rest appended;
  // none when no component is a readable link.
  static std::optional<std::string> ResolveFirstLinkComponent(std::string_view path);
  // True for anything at `path`, a dangling link included.
  static Result<bool> IsPresentEntry(const std::string& path);
  boost::asio::awaitable<Result<std::string>> ResolveGateKeyAsync(std::string repo);
  // One holder per repository common directory, process-wide, waited for
  // without a time limit. Not re-entrant: code holding it must not enter again.
  boost::asio::awaitable<Result<AsyncGate::Permit>> EnterWorktreeMetadataGateAsync(std::string repo);
  template <class Action>
  auto WithWorktreeMetadataGate(std::string repo, Action action) -> decltype(action()) {
    Result<AsyncGate::Permit> permit = co_await EnterWorktreeMetadataGateAsync(std::move(repo));
    if (!permit) co_return permit.error();
    co_return co_await action();
  }
  // Lower-cased: names are compared ignoring case.
  boost::asio::awaitable<Result<std::set<std::string>>> ListFetchedRefsAsync(std::string repo);
  // With no random source, the process-wide secure one.
  boost::asio::awaitable<Result<std::string>> PickWorktreeNameAsync(std::string repo, std::string worktrees_root,
                                                                    INameRandom* random = nullptr);

  // Checkout hardening.
  static std::vector<GitConfigOverride> NoBranchHooks();
  static std::vector<GitConfigOverride> NoSubmoduleRecursion();
  static std::vector<GitConfigOverride> VerbatimLineEndings(const std::string& attributes_file);
  // Four overrides for every driver named by a clean, smudge or process key
  // of `git config --list --name-only -z`, in ordinal name order.
  static Result<std::vector<GitConfigOverride>> FilterOverridesFromListing(std::string_view repo,
                                                                           std::string_view listing);
  static const std::array<std::string_view, 10>& VendorMcpPaths();
  // The relative paths removed (a link on the way goes as a link).
  static Result<std::vector<std::string>> NeutralizeWorkspaceMcpConfig(const std::string& checkout);
  static Result<std::string> CreateSnapshotAttributesFile(const std::string& root,
                                                          const std::optional<std::string>& user_attributes);
  boost::asio::awaitable<Result<std::vector<GitConfigOverride>>> BranchFilterOverridesAsync(std::string repo);
  boost::asio::awaitable<Result<std::vector<GitConfigOverride>>> FilterOverridesForAsync(std::string repo);
  Result<std::vector<std::string>> StripWorkspaceMcpConfig(const std::string& checkout);
  boost::asio::awaitable<Result<std::optional<std::string>>> UserAttributesFileAsync(std::string repo);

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
  boost::asio::awaitable<Result<WorktreeInfo>> BuildStandaloneSnapshotAsync(std::string source_root,
                                                                            std::string pinned,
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
  // None when nothing is unsaved or the directory is gone.
  boost::asio::awaitable<Result<std::optional<std::string>>> UnsavedWorkAsync(WorktreeInfo worktree);
  boost::asio::awaitable<Result<std::optional<std::string>>> UnsavedWorkReadAsync(WorktreeInfo worktree);
  // A standalone snapshot's own repository: uncommitted changes, or commits
  // beyond its one "Initial snapshot" commit.
  boost::asio::awaitable<Result<std::optional<std::string>>> StandaloneUnsavedWorkAsync(std::string path);
  boost::asio::awaitable<Result<std::optional<std::string>>> LeftBehindCommitsAsync(
      std::string directory, std::vector<std::string> exclusions);
  boost::asio::awaitable<Result<bool>> RefExistsAsync(std::string directory, std::string ref);
  static std::string CountPhrase(int64_t count, std::string_view one, std::string_view many);

  // The orphan sweep, once at start-up with the directories resumable
  // agents still need.
  boost::asio::awaitable<Result<void>> CleanupOrphanedAsync(std::optional<std::set<std::string>> active_paths);
  boost::asio::awaitable<Result<void>> CleanupDirectoryAsync(std::string directory,
                                                             const std::vector<std::string>& active_full_paths,
                                                             std::vector<std::string> skip_names, bool check_work);
  static bool IsActive(std::string_view path, const std::vector<std::string>& active_full_paths);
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
  static Result<SnapshotExclusionPlan> PlanSnapshotExclusions(std::string_view git_relative_cwd, bool case_sensitive,
                                                              const std::vector<std::string>& exclusions);
  boost::asio::awaitable<Result<SourceManifest>> ReadSourceManifestAsync(std::string source,
                                                                         SnapshotExclusionPlan plan,
                                                                         bool case_sensitive,
                                                                         std::vector<std::string> submodule_prefixes,
                                                                         CancelToken cancel);
  boost::asio::awaitable<Result<std::vector<std::string>>> RunLsFilesPrefixedAsync(std::string directory,
                                                                                  std::string prefix,
                                                                                  std::vector<std::string> args,
                                                                                  CancelToken cancel);
  // The paths of the gitlink entries of `ls-files --stage -z` output.
  static std::vector<std::string> ReadSubmodulePrefixes(std::string_view stage_listing);
  // Both spread the files over a few pool threads and answer the failure of
  // the first failing entry in manifest order.
  static boost::asio::awaitable<Result<void>> CopyManifestAsync(const std::string& source,
                                                                const std::string& destination,
                                                                const SourceManifest& manifest, CancelToken cancel);
  static boost::asio::awaitable<Result<void>> VerifyDestinationManifestAsync(const std::string& destination,
                                                                             const SourceManifest& manifest,
                                                                             CancelToken cancel);
  static Result<void> VerifyIndependentGit(const std::string& destination, const std::string& source);
  static bool ManifestsEqual(const SourceManifest& first, const SourceManifest& second);
  boost::asio::awaitable<Result<void>> ApplyReservedIndexPolicyAsync(std::string destination,
                                                                    SnapshotExclusionPlan plan, bool case_sensitive,
                                                                    CancelToken cancel);
  static bool RoutesToReservedPath(std::string_view path_bytes, const ReservedPathTable& reserved,
                                   bool case_sensitive);
  static bool IsUnderExcluded(std::string_view path, const std::vector<std::string>& exclusions, bool case_sensitive);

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

  // Where a hand-off successor would start. Online: asks origin and fetches
  // (origin's failures come back as the resolution's fetch_error); local
  // only: uses the refs the repository already holds and never contacts
  // origin (none when they do not suffice). Target refusals are errors that
  // IsHandoffTargetRefusal recognises.
  boost::asio::awaitable<Result<HandoffResolution>> ResolveHandoffStartAsync(std::string repo, HandoffTarget target,
                                                                             CancelToken cancel);
  boost::asio::awaitable<Result<std::optional<HandoffStart>>> ResolveLocalHandoffStartAsync(std::string repo,
                                                                                           HandoffTarget target,
                                                                                           CancelToken cancel);
  static bool IsHandoffTargetRefusal(const Error& error);
  static std::vector<GitConfigOverride> HandoffFetchConfig();
  // The commit of the local branch and whether any worktree has it checked
  // out. The gated form holds the repository's metadata gate; the ungated
  // one is for callers already inside it.
  struct LocalBranch {
    std::optional<std::string> sha;
    bool checked_out = false;
  };
  boost::asio::awaitable<Result<LocalBranch>> ReadLocalBranchAsync(std::string repo, std::string branch);
  boost::asio::awaitable<Result<LocalBranch>> ReadLocalBranchUngatedAsync(std::string repo, std::string branch);

  // The successor's worktree at exactly `start`, re-checking inside the
  // metadata gate that the local branch is still where the start saw it
  // ("handoff_start_changed: " otherwise); nothing stays behind a failure.
  boost::asio::awaitable<Result<WorktreeInfo>> CreateHandoffAsync(std::string repo, HandoffStart start,
                                                                  std::optional<std::string> name,
                                                                  CancelToken cancel);
  // Whether `start_sha` carries the session's commits; never Complete while
  // unpushed work is possible.
  boost::asio::awaitable<Result<HandoffWork>> CheckHandoffWorkAsync(std::string repo, std::string start_sha,
                                                                    std::optional<std::vector<std::string>> commits,
                                                                    bool unpushed_work_possible, int32_t limit,
                                                                    bool local_only, CancelToken cancel);
  static bool IsFullSha(std::string_view text);

  // The snapshot path without trailing "/" + ".review-context".
  static std::string ReviewContextRootFor(std::string_view snapshot_path);

  // Writes, reads back and validates a generation under root/".preparing-"+id
  // (the StoragePath of the answer); any failure removes that directory.
  boost::asio::awaitable<Result<BorrowedReviewContextGeneration>> CreateReviewContextGenerationAsync(
      std::string source_directory, std::string root, std::string source_head, std::string index_listing,
      bool case_sensitive, ReservedPathTable reserved, CancelToken cancel);
  // The entries and omissions of the reserved paths of `ls-files --stage -z`
  // output, in index order.
  boost::asio::awaitable<Result<ReviewContextExtraction>> ExtractReviewContextEntriesAsync(
      std::string source_directory, std::string index_listing, bool case_sensitive, ReservedPathTable reserved,
      CancelToken cancel);
  // The blob's SHA-256 (lower case), streamed through the hash.
  boost::asio::awaitable<Result<std::string>> HashBlobSha256Async(std::string source_directory, std::string object_id,
                                                                 int64_t expected_size, std::string path,
                                                                 CancelToken cancel);
  // The file's bytes; above kReviewContextManifestLimit refused unread.
  static Result<std::string> ReadManifestBytes(const std::string& path);
  // Renames the preparing directory to root/id (never over an existing one).
  static Result<BorrowedReviewContextGeneration> PublishReviewContextGeneration(
      const BorrowedReviewContextGeneration& generation, std::string_view root);
  // Whether names that differ only in letter case are different files here.
  static Result<bool> ProbeCaseSensitiveFileSystem(const std::string& directory);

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
  // Creates the worktrees root and its missing parents.
  static Result<void> CreateWorktreesRoot(const std::string& root);

  struct RemovalState;
  boost::asio::awaitable<Result<bool>> StillThereAsync(RemovalState& state, const WorktreeInfo& worktree);
  boost::asio::awaitable<Result<std::optional<BorrowedReviewContextGeneration>>> BuildSnapshotAttemptAsync(
      const std::string& source, const std::string& destination, const std::string& git_relative_cwd,
      const std::vector<std::string>& exclusions, const std::optional<std::string>& review_context_root,
      CancelToken cancel);
  boost::asio::awaitable<Result<void>> ValidateHandoffTargetAsync(const std::string& repo, const HandoffTarget& target,
                                                                  const CancelToken& cancel);
  // The fetched commit, or the error text of origin's refusal.
  boost::asio::awaitable<Result<std::pair<std::optional<std::string>, std::optional<std::string>>>>
  FetchOriginBranchAsync(std::string repo, std::string branch);
  boost::asio::awaitable<Result<HandoffStart>> DecideBranchStartAsync(
      std::string repo, std::string branch, std::string origin_sha,
      std::vector<std::pair<std::string, std::string>> extra_env);
  boost::asio::awaitable<Result<std::optional<std::string>>> ResolveCommitAsync(std::string repo,
                                                                                std::string reference);
  boost::asio::awaitable<Result<WorktreeInfo>> AddWorktreeAsync(std::string repo, std::string pinned,
                                                                std::optional<std::string> common_dir,
                                                                std::string path, std::optional<std::string> at);

  const DaemonConfig& config_;
  Logger logger_;
  ISnapshotBarrier& barrier_;
  GitRunner& git_;
  RepositoryIdentity identity_;
};

}  // namespace drav
