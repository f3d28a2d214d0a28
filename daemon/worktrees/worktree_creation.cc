/*
 * Creates new checkouts for a repository: a detached git worktree when it has commits, otherwise a
 * standalone snapshot with a git repository of its own. CreateAsync picks the target, registers it
 * and writes a marker beside it, then CreateMarkedAsync chooses between the two routes. The
 * source's pinned identity travels along as `pinned` and is checked again after suspensions,
 * before steps that change something. Failures come back as Result errors, and each route tries to
 * undo its own partial checkout before CreateAsync settles the registration and the marker.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/base/ascii_text.h"
#include "core/fs/atomic_write.h"
#include "core/fs/contained_path.h"
#include "core/fs/path_text.h"
#include "core/fs/secure_random.h"
#include "core/fs/unique_fd.h"
#include "daemon/worktrees/contained_tree.h"
#include "daemon/worktrees/daemon_written_files.h"
#include "daemon/worktrees/handoff_start.h"
#include "daemon/worktrees/review_context_generations.h"
#include "daemon/worktrees/standalone_snapshot_copy.h"
#include "daemon/worktrees/worktree_hardening.h"
#include "daemon/worktrees/worktree_layout.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// Leaves extra_env unset; the snapshot code fills it in on the returned spec.
GitRunSpec CreationSpec(std::string directory, std::chrono::seconds timeout,
                        std::vector<GitConfigOverride> overrides = {}) {
  return GitRunSpec{.directory = std::move(directory), .timeout = timeout, .overrides = std::move(overrides)};
}

// The hand-off fetch's list, with pruning off when origin's branches are
// fetched (right after the two maintenance keys).
std::vector<GitConfigOverride> FetchOverrides(bool origin_branches) {
  std::vector<GitConfigOverride> overrides = HandoffFetchConfig();
  // A plain fetch of origin updates the remote-tracking branches, and with pruning configured it
  // would also delete those that are gone from the remote. The insert position needs
  // HandoffFetchConfig to return at least two entries.
  if (origin_branches) overrides.insert(overrides.begin() + 2, {"remote.origin.prune", "false"});
  return overrides;
}

// Keeps the order of the lists and any repeated keys, so a later list's entry stays behind an
// earlier one for the same key.
std::vector<GitConfigOverride> Joined(std::initializer_list<std::vector<GitConfigOverride>> lists) {
  std::vector<GitConfigOverride> all;
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

// Keeps only a reference, so the logger must outlive the copy that reports to it.
class LoggedSkippedLinks final : public ISkippedLinkReport {
 public:
  explicit LoggedSkippedLinks(const Logger& logger) : logger_(logger) {}
  void SkippedLink(const std::string& relative_path, const std::string& target) override {
    logger_.Log(WorktreeManager::kLogSkippedLink, relative_path, target);
  }

 private:
  const Logger& logger_;
};

// Copies the source's files into the snapshot, leaving out the snapshot
// itself by a marker file beside it for the copy's duration.
Result<void> CopyIntoSnapshot(const std::string& source_root, const std::string& destination, const Logger& logger) {
  // The random part keeps copies running at the same time, and files of the source, from matching
  // this copy's marker by chance.
  const std::string marker_name = ".drav-snapshot-exclude-" + RandomHex(32);
  // The marker sits in the destination's parent, so the copy skips that whole directory, including
  // other checkouts beside the new one. FullPath comes first so that a relative destination also
  // has a parent to name.
  const std::string marker = JoinPath(ParentPath(FullPath(destination)), marker_name);
  {
    // O_EXCL makes sure the marker is one this call created, and the inner scope closes it before
    // the copy starts. Only its presence matters, so nothing is written to it.
    UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return Error::FromErrno(errno, "Cannot create", marker);
  }
  LoggedSkippedLinks report(logger);
  // The result is held back so that the marker is removed after a failed copy as well.
  Result<void> copied = StandaloneSnapshotCopy::CopySnapshotLevel(source_root, destination, "", marker_name, report);
  ::unlink(marker.c_str());
  return copied;
}

// The snapshot's first commit, empty when nothing was staged.
Result<std::vector<std::string>> InitialSnapshotCommit(const GitCaptureResult& diff) {
  // `git diff --quiet` exits with 0 for no differences and 1 for some. With nothing staged, git
  // refuses a plain commit, hence --allow-empty; any other code, such as 128, is a real failure
  // and becomes an error.
  if (diff.exit_code == 0) return std::vector<std::string>{"commit", "--allow-empty", "-m", "Initial snapshot"};
  if (diff.exit_code == 1) return std::vector<std::string>{"commit", "-m", "Initial snapshot"};
  return Error::Make(
      ErrorReason::kInvalidOperation,
      "git diff --cached --quiet failed: " + GitRunner::GitFailureDetail(diff.stderr_text, diff.stdout_text));
}

WorktreeInfo StandaloneSnapshotInfo(std::string source_root, std::string destination) {
  WorktreeInfo info;
  info.path = std::move(destination);
  // Set to an empty string because `git init` chooses the branch name and it is not read back
  // here.
  info.branch = std::string();
  info.source_repo = std::move(source_root);
  info.is_standalone = true;
  info.owns_branch = true;
  return info;
}

}  // namespace

// An existing directory is no error, so the creation steps can each call this without checking
// whether an earlier one already did.
Result<void> CreateWorktreesRoot(const std::string& root) {
  std::error_code error;
  std::filesystem::create_directories(root, error);
  if (error) return Error::FromErrno(error.value(), "Cannot create", root);
  return {};
}

asio::awaitable<Result<WorktreeManager::NewWorktreeTarget>> WorktreeManager::NewWorktreeTargetAsync(
    const std::string& repo, std::optional<std::string> name) {
  // Pinning comes before anything is recorded or suspended, so that later checks compare against
  // the source as it was at the start of the request.
  Result<std::string> pinned = RepositoryIdentity::PinSource(repo);
  if (!pinned) co_return pinned.error();
  NewWorktreeTarget target{.pinned = std::move(*pinned), .root = WorktreesRootFor(repo)};
  // Known to the sweep before anything is made there.
  if (Result<void> recorded = repos_.Add(repo); !recorded) co_return recorded.error();
  if (!name) {
    Result<std::string> picked = co_await PickWorktreeNameAsync(repo, target.root);
    if (!picked) co_return picked.error();
    name = *picked;
  }
  target.name = std::move(*name);
  target.path = JoinPath(target.root, target.name);
  co_return target;
}

// Removes the marker beside the checkout. A missing marker is not logged, so a repeated call is
// harmless. CreateAsync also uses this to clear the marker of a creation that left no directory
// behind.
void WorktreeManager::AgentStarted(const std::string& path) const {
  const std::string marker = path + std::string(kCreatingSuffix);
  // Left in place, it would have the sweep remove a started agent's work.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) logger_.Log(kLogCleanupFailed, marker, std::strerror(errno));
}

// On success both the registration and the marker remain; the marker goes when AgentStarted is
// called for the path. After a failure that left a directory, the marker stays but the
// registration is dropped, which hands the remains to the sweep.
asio::awaitable<Result<WorktreeInfo>> WorktreeManager::CreateAsync(std::string repo, std::optional<std::string> name,
                                                                   std::optional<std::string> base_ref) {
  Result<NewWorktreeTarget> target = co_await NewWorktreeTargetAsync(repo, std::move(name));
  if (!target) co_return target.error();
  // Marked before anything is made at the path.
  if (Result<void> root = CreateWorktreesRoot(target->root); !root) co_return root.error();
  // Registered before the marker is written, so the marker never exists for a path that is not yet
  // registered. The root has to exist by now because the marker is a sibling of the checkout
  // inside it.
  checkouts_.Add(target->path);
  if (Result<void> marked = WriteFileAtomic(target->path + std::string(kCreatingSuffix), "", {}); !marked) {
    checkouts_.Remove(target->path);
    co_return marked.error();
  }
  // The target is passed as a copy, since its path is still needed below if the creation fails.
  Result<WorktreeInfo> made = co_await CreateMarkedAsync(std::move(repo), *target, std::move(base_ref));
  // symlink_status does not follow links, so only a real directory at the path keeps its marker.
  if (!made) {
    // Whatever a failure left there is nobody's now: the sweep may have it.
    checkouts_.Remove(target->path);
    // A failure that left nothing there leaves nothing to sweep.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(target->path))) AgentStarted(target->path);
  }
  co_return made;
}

// Where a worktree at `base_ref` starts: the local branch, else the local
// commit, else (for an abbreviated sha) origin's branches, else the ref
// fetched from origin under the review prefix.
struct WorktreeManager::BaseSource {
  // The starting point as `git worktree add` receives it. After a fetch from origin this is the
  // name of the review ref, not a commit id.
  std::optional<std::string> commit;
  // Used only in the log line that says where the base was found.
  std::string label;
  // Set only when a review ref was created; CreateMarkedAsync passes it on in the WorktreeInfo.
  std::optional<std::string> fetched_ref;
};

asio::awaitable<Result<WorktreeInfo>> WorktreeManager::CreateMarkedAsync(std::string repo, NewWorktreeTarget target,
                                                                         std::optional<std::string> base_ref) {
  const std::string& pinned = target.pinned;
  const std::string& worktree_name = target.name;
  const std::string& root = target.root;
  const std::string& path = target.path;
  // Without commits there is nothing for a worktree to check out, so the files are copied instead.
  // The base ref plays no part on this route.
  if (!co_await identity_.IsGitRepoWithCommits(repo)) {
    Result<std::optional<std::string>> common = co_await identity_.ResolvedCommonDirAsync(repo);
    if (!common) co_return common.error();
    Result<WorktreeInfo> made = co_await CreateStandaloneAsync(repo, pinned, worktree_name, root, path);
    if (!made) co_return made;
    // Reached only when the snapshot exists; on the worktree route the same exclusion is made
    // before the worktree is added.
    co_await identity_.ExcludeWorktreeRootAsync(repo, pinned, *common);
    co_return made;
  }
  // An empty base ref counts as none given.
  const bool has_base = base_ref && !base_ref->empty();
  if (has_base) {
    // The name is checked before it is used in any lookup or becomes part of a fetch refspec.
    Result<bool> valid = co_await identity_.IsValidRefNameAsync(repo, *base_ref);
    if (!valid) co_return valid.error();
    if (!*valid) co_return ReasonRefusal("invalid_base_ref", *base_ref);
  }
  Result<std::optional<std::string>> common = co_await identity_.ResolvedCommonDirAsync(repo);
  if (!common) co_return common.error();
  // The calls above may have suspended for a while, so the source is compared with its pin again
  // before directories are created.
  if (Result<void> same = RepositoryIdentity::RefuseIfSourceMoved(repo, pinned); !same) co_return same.error();
  if (Result<void> made = CreateWorktreesRoot(root); !made) co_return made.error();
  co_await identity_.ExcludeWorktreeRootAsync(repo, pinned, *common);
  // Without a start point, git bases the worktree on the repository's current HEAD.
  if (!has_base) co_return co_await AddWorktreeAsync(repo, pinned, *common, path, std::nullopt);

  Result<BaseSource> source = co_await ResolveBaseAsync(repo, pinned, *common, *base_ref, worktree_name);
  if (!source) co_return source.error();
  logger_.Log(kLogWorktreeBase, path, *base_ref, source->label);
  Result<WorktreeInfo> added = co_await AddWorktreeAsync(repo, pinned, *common, path, source->commit);
  if (added && source->fetched_ref) added->fetched_ref = source->fetched_ref;
  co_return added;
}

// Tries the sources from cheapest to most costly and stops at the first hit: each later stage runs
// only while source.commit is unset. A local branch or commit is therefore used as it stands,
// without contacting origin.
asio::awaitable<Result<WorktreeManager::BaseSource>> WorktreeManager::ResolveBaseAsync(
    const std::string& repo, const std::string& pinned, const std::optional<std::string>& common,
    const std::string& base_ref, const std::string& worktree_name) {
  BaseSource source;
  if (Result<std::optional<std::string>> branch = co_await identity_.ResolveLocalBranchAsync(repo, base_ref); !branch) {
    co_return branch.error();
  } else if (*branch) {
    source = BaseSource{*branch, "local branch", std::nullopt};
  }
  if (!source.commit) {
    Result<std::optional<std::string>> commit = co_await identity_.ResolveLocalCommitAsync(repo, base_ref);
    if (!commit) co_return commit.error();
    if (*commit) source = BaseSource{*commit, "local commit", std::nullopt};
  }
  // A remote cannot be asked for a shortened id such as "3f2a91c" directly. Fetching origin's
  // branches may bring the commit in, after which the local lookup can complete it; if not, the
  // last stage still runs.
  if (!source.commit && RepositoryIdentity::IsAbbreviatedSha(base_ref)) {
    if (Result<void> same = co_await identity_.RefuseIfRepositoryMovedAsync(repo, pinned, common); !same) {
      co_return same.error();
    }
    // FETCH_HEAD is left as the user last had it. The exit code is not examined here, because the
    // lookup that follows decides whether the commit has arrived.
    Result<GitCaptureResult> fetched =
        co_await git_.RunGitCaptureResult(CreationSpec(repo, GitRunner::kGitSlowTimeout, FetchOverrides(true)),
                                          {"fetch", "--no-write-fetch-head", "origin"});
    if (!fetched) co_return fetched.error();
    Result<std::optional<std::string>> commit = co_await identity_.ResolveLocalCommitAsync(repo, base_ref);
    if (!commit) co_return commit.error();
    if (*commit) source = BaseSource{*commit, "origin branches", std::nullopt};
  }
  if (!source.commit) {
    // The ref is named after the worktree, so reviews of the same base in different worktrees get
    // separate refs. For base "pull/7/head" and worktree "fox", the refspec is "pull/7/head:"
    // followed by the prefix and "fox".
    const std::string review_ref = std::string(kReviewRefPrefix) + worktree_name;
    if (Result<void> same = co_await identity_.RefuseIfRepositoryMovedAsync(repo, pinned, common); !same) {
      co_return same.error();
    }
    Result<void> fetched = co_await git_.RunGit(CreationSpec(repo, GitRunner::kGitSlowTimeout, FetchOverrides(false)),
                                                {"fetch", "origin", base_ref + ":" + review_ref});
    if (!fetched) co_return fetched.error();
    source = BaseSource{review_ref, "origin fetch", review_ref};
  }
  co_return source;
}

asio::awaitable<Result<WorktreeInfo>> WorktreeManager::AddWorktreeAsync(std::string repo, std::string pinned,
                                                                        std::optional<std::string> common_dir,
                                                                        std::string path,
                                                                        std::optional<std::string> at) {
  // With --no-checkout git registers the worktree but writes no files;
  // CheckoutInTargetContextAsync does that later with its own overrides. --detach keeps git from
  // creating a branch named after the directory.
  std::vector<std::string> args{"worktree", "add", "--no-checkout", "--detach", path};
  if (at) args.push_back(*at);
  // The identity check is part of the gated work, so it runs directly before the add and not
  // before a possible wait at the gate.
  auto add = [&]() -> asio::awaitable<Result<void>> {
    if (Result<void> same = co_await identity_.RefuseIfRepositoryMovedAsync(repo, pinned, common_dir); !same) {
      co_return same.error();
    }
    co_return co_await git_.RunGit(CreationSpec(repo, GitRunner::kGitTimeout, NoBranchHooks()), args);
  };
  Result<void> added = co_await WithWorktreeMetadataGate(identity_, repo, add);
  if (!added) co_return added.error();
  WorktreeInfo info = WorktreeInfo::Detached(path, repo);
  // By the time an error returns from here, the rollback has already been attempted.
  if (Result<void> ready = co_await StripOrRollBackAsync(info, pinned, common_dir); !ready) co_return ready.error();
  co_return info;
}

// Fills a worktree that was added without files. The filter overrides are worked out first because
// the reset runs git's checkout filters, and the source is compared again after that lookup since
// it may have suspended.
asio::awaitable<Result<void>> WorktreeManager::CheckoutInTargetContextAsync(std::string checkout, std::string repo,
                                                                            std::string pinned,
                                                                            std::optional<std::string> common_dir) {
  Result<std::vector<GitConfigOverride>> filters = co_await hardening_.FilterOverridesForAsync(checkout, repo);
  if (!filters) co_return filters.error();
  if (Result<void> same = co_await identity_.RefuseIfRepositoryMovedAsync(repo, pinned, common_dir); !same) {
    co_return same.error();
  }
  const std::vector<GitConfigOverride> overrides =
      Joined({NoBranchHooks(), NoSubmoduleRecursion(), *filters, GitRunner::SerialCheckoutOverrides()});
  // A hard reset to HEAD rebuilds the index and writes every tracked file, which populates the
  // bare worktree without moving it to another commit.
  co_return co_await git_.RunGit(CreationSpec(checkout, GitRunner::kGitCheckoutTimeout, overrides),
                                 {"reset", "--hard", "HEAD"});
}

asio::awaitable<Result<void>> WorktreeManager::StripOrRollBackAsync(WorktreeInfo info, std::string pinned,
                                                                    std::optional<std::string> common_dir) {
  const std::string repo = info.SourceRepo();
  // The order matters: files must be checked out before they can be stripped, and the index step
  // finds its entries by their absence from disk. The closure is a named local because a coroutine
  // lambda reads its captures through the closure object, which must live until the await
  // finishes.
  auto steps = [&]() -> asio::awaitable<Result<void>> {
    if (Result<void> populated = co_await CheckoutInTargetContextAsync(info.path, repo, pinned, common_dir);
        !populated) {
      co_return populated;
    }
    if (Result<void> same = RepositoryIdentity::RefuseIfSourceMoved(repo, pinned); !same) co_return same;
    if (Result<std::vector<std::string>> stripped = hardening_.StripWorkspaceMcpConfig(info.path); !stripped) {
      co_return stripped.error();
    }
    if (Result<void> skipped = co_await SkipStrippedIndexEntriesAsync(info.path); !skipped) co_return skipped;
    co_return DaemonWrittenFiles::RecordDaemonBaseline(info.path, std::nullopt);
  };
  Result<void> done = co_await steps();
  if (done) co_return done;
  // Captures info by copy, so the closure owns what it removes after being moved into the call
  // below. The rollback's own outcome is dropped and the caller sees the failure that caused it.
  RepositoryIdentity::Rollback rollback = [this, info]() -> asio::awaitable<Result<void>> {
    Result<WorktreeRemoval> removed = co_await RemoveAsync(info, true, false);
    if (!removed) co_return removed.error();
    co_return Result<void>();
  };
  (void)co_await identity_.RollBackUnlessMovedAsync(repo, pinned, common_dir, std::move(rollback));
  co_return done;
}

// Sets git's skip-worktree bit on tracked files that the stripping removed. Without it they would
// show up as deletions, and a commit of all changes would record them.
asio::awaitable<Result<void>> WorktreeManager::SkipStrippedIndexEntriesAsync(std::string checkout) {
  Result<bool> case_sensitive = ProbeCaseSensitiveFileSystem(checkout);
  if (!case_sensitive) co_return case_sensitive.error();
  // Key and value hold the same text: here the table serves only to match paths, and the loop
  // below reads the value as a path.
  ReservedPathTable reserved;
  for (std::string_view path : VendorMcpPaths()) reserved.emplace_back(std::string(path), std::string(path));
  // `-d` lists tracked files missing from disk, and `-z` ends each with a NUL and turns off
  // quoting, so unusual names arrive unchanged.
  Result<std::string> missing =
      co_await git_.RunGitCaptureBytes(CreationSpec(checkout, GitRunner::kGitTimeout), {}, {"ls-files", "-d", "-z"});
  if (!missing) co_return missing.error();
  std::vector<std::string> records;
  NulRecordReader reader(*missing);
  for (;;) {
    Result<std::optional<std::string_view>> next = reader.Next();
    if (!next) co_return next.error();
    if (!*next) break;
    const std::string_view path = **next;
    bool wanted =
        ReviewContextManifest::ClassifyReservedPath(path, reserved, *case_sensitive).second != ReservedPathMatch::kNone;
    // Also catches a missing entry that is a parent of a vendor path, such as a tracked link
    // standing where the directory would be. If ".cfg/mcp.json" were listed, a missing ".cfg"
    // matches, because the character at index 4 is "/" and the four before it are equal; ".cf"
    // does not.
    for (const auto& [key, bytes] : reserved) {
      if (bytes.size() > path.size() && bytes[path.size()] == '/' &&
          ReviewContextManifest::AsciiPathEquals(std::string_view(bytes).substr(0, path.size()), path,
                                                 *case_sensitive)) {
        wanted = true;
      }
    }
    // The path is a view into the captured output, so the record gets its own copy.
    if (wanted) records.emplace_back(path);
  }
  if (records.empty()) co_return Result<void>();
  // Paths go through standard input, where neither their number nor their characters run into
  // command-line limits.
  co_return co_await git_.RunGitWithNulStdinAsync(CreationSpec(checkout, GitRunner::kGitTimeout, NoBranchHooks()),
                                                  std::move(records), {},
                                                  {"update-index", "--skip-worktree", "-z", "--stdin"});
}

// Guards the name and the destination, takes a claim file for the name, then builds the snapshot
// under that claim. The claim is what keeps two requests for the same name from building in one
// place.
asio::awaitable<Result<WorktreeInfo>> WorktreeManager::CreateStandaloneAsync(std::string repo, std::string pinned,
                                                                             std::string name,
                                                                             std::string worktrees_root,
                                                                             std::string destination) {
  // The name becomes a single path component, so "a/b", "a\b" and ".." are all refused.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    co_return ReasonRefusal("standalone_snapshot_invalid_name", name);
  }
  // The destination does not exist yet, so its deepest existing part is resolved instead.
  // Resolving both sides compares real locations, and a link on the way cannot make an outside
  // destination look as if it were in the repository.
  Result<std::string> deepest_destination = ContainedPaths::ResolveDeepestExisting(destination);
  Result<std::string> deepest_repo = ContainedPaths::ResolveDeepestExisting(repo);
  if (!deepest_destination || !deepest_repo || !ContainedPaths::IsAtOrUnder(*deepest_destination, *deepest_repo)) {
    co_return ReasonRefusal("standalone_snapshot_destination_escape");
  }
  for (const std::string& path : {JoinPath(repo, ".brindaval"), worktrees_root}) {
    if (ContainedTree::IsLink(path)) co_return ReasonRefusal("standalone_snapshot_destination_link", path);
  }
  if (Result<void> same = RepositoryIdentity::RefuseIfSourceMoved(repo, pinned); !same) co_return same.error();
  if (Result<void> made = CreateWorktreesRoot(worktrees_root); !made) co_return made.error();
  const std::string claim = JoinPath(worktrees_root, std::string(kClaimPrefix) + name);
  co_await barrier_.WaitAsync();
  if (Result<void> same = RepositoryIdentity::RefuseIfSourceMoved(repo, pinned); !same) co_return same.error();
  {
    // O_EXCL makes checking and taking the name one step: of two simultaneous requests, one
    // creates the file and the other is refused.
    UniqueFd fd(::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) co_return ReasonRefusal("standalone_snapshot_name_in_use", name);
  }
  // Collecting the build in one closure gives all its exits a single place where the claim is
  // released.
  auto build = [&]() -> asio::awaitable<Result<WorktreeInfo>> {
    co_await barrier_.WaitAsync();
    Result<bool> occupied = IsPresentEntry(destination);
    if (!occupied) co_return occupied.error();
    if (*occupied) co_return ReasonRefusal("standalone_snapshot_destination_occupied", name);
    if (Result<void> same = RepositoryIdentity::RefuseIfSourceMoved(repo, pinned); !same) co_return same.error();
    // mkdir fails if something appeared after the check above, so the cleanup below only concerns
    // a directory made by this call.
    if (::mkdir(destination.c_str(), 0777) != 0) co_return Error::FromErrno(errno, "Cannot create", destination);
    Result<WorktreeInfo> built = co_await BuildStandaloneSnapshotAsync(repo, pinned, destination);
    if (!built) {
      // The tree is deleted only while the source is still the pinned one. If it was replaced, the
      // same path could now lead into something else, so the remains are left and logged.
      if (RepositoryIdentity::RefuseIfSourceMoved(repo, pinned)) {
        (void)ContainedTree::DeleteTreeNoFollow(destination);
      } else {
        logger_.Log(RepositoryIdentity::kLogRollbackSkipped, repo);
      }
      co_await barrier_.WaitAsync();
    }
    co_return built;
  };
  Result<WorktreeInfo> made = co_await build();
  // The claim is a path below the source as well, so it too is left alone when the source has
  // moved.
  if (RepositoryIdentity::RefuseIfSourceMoved(repo, pinned)) ::unlink(claim.c_str());
  co_return made;
}

// Copies, strips, initialises, configures and commits, in that order. An error at any step returns
// at once, and CreateStandaloneAsync removes the partial tree.
asio::awaitable<Result<WorktreeInfo>> WorktreeManager::BuildStandaloneSnapshotAsync(std::string source_root,
                                                                                    std::string pinned,
                                                                                    std::string destination) {
  if (Result<void> copied = CopyIntoSnapshot(source_root, destination, logger_); !copied) co_return copied.error();
  // Repeated before the steps that follow a suspension, during which the source path could have
  // been replaced.
  auto same_source = [&]() { return RepositoryIdentity::RefuseIfSourceMoved(source_root, pinned); };
  if (Result<void> same = same_source(); !same) co_return same.error();
  // Stripping precedes `git add -A`, so the removed configuration never enters the snapshot's
  // first commit.
  if (Result<std::vector<std::string>> stripped = hardening_.StripWorkspaceMcpConfig(destination); !stripped) {
    co_return stripped.error();
  }
  const std::vector<GitConfigOverride> hooks = NoBranchHooks();
  // The copy left out every ".git", so this starts a fresh repository with no history or
  // configuration from the source.
  if (Result<void> init = co_await git_.RunGit(CreationSpec(destination, GitRunner::kGitTimeout, hooks), {"init"});
      !init) {
    co_return init.error();
  }
  Result<std::optional<std::string>> user_attributes = co_await hardening_.UserAttributesFileAsync(source_root);
  if (!user_attributes) co_return user_attributes.error();
  if (Result<void> same = same_source(); !same) co_return same.error();
  Result<std::string> attributes = CreateSnapshotAttributesFile(destination, *user_attributes);
  if (!attributes) co_return attributes.error();
  const std::vector<GitConfigOverride> line_endings = VerbatimLineEndings(*attributes);
  // Written into the snapshot's own configuration so that later git commands there keep the same
  // line-ending rules. The same pairs are also passed as overrides to the add and the commit
  // below.
  for (const GitConfigOverride& pair : line_endings) {
    if (Result<void> same = same_source(); !same) co_return same.error();
    Result<void> set = co_await git_.RunGit(CreationSpec(destination, GitRunner::kGitTimeout, hooks),
                                            {"config", pair.key, pair.value});
    if (!set) co_return set.error();
  }
  Result<std::vector<GitConfigOverride>> filters =
      co_await hardening_.FilterOverridesForAsync(destination, source_root);
  if (!filters) co_return filters.error();
  GitRunSpec add_spec = CreationSpec(destination, GitRunner::kGitTimeout, Joined({hooks, line_endings, *filters}));
  // Makes git ignore the system-wide attributes file, which could otherwise change how files are
  // converted when they are staged.
  add_spec.extra_env = {{"GIT_ATTR_NOSYSTEM", "1"}};
  if (Result<void> same = same_source(); !same) co_return same.error();
  if (Result<void> added = co_await git_.RunGit(add_spec, {"add", "-A"}); !added) co_return added.error();
  // Uses the same spec as the add, so both commands see the same filters and attributes.
  Result<GitCaptureResult> diff = co_await git_.RunGitCaptureResult(add_spec, {"diff", "--cached", "--quiet"});
  if (!diff) co_return diff.error();
  Result<std::vector<std::string>> commit = InitialSnapshotCommit(*diff);
  if (!commit) co_return commit.error();
  // The author is supplied here, so the commit works without a configured git identity, and
  // signing is off so that it does not depend on a key.
  GitRunSpec commit_spec = CreationSpec(
      destination, GitRunner::kGitTimeout,
      Joined(
          {hooks,
           line_endings,
           {{"user.email", std::string(kSnapshotAuthorEmail)}, {"user.name", "drav"}, {"commit.gpgsign", "false"}}}));
  commit_spec.extra_env = {{"GIT_ATTR_NOSYSTEM", "1"}};
  if (Result<void> same = same_source(); !same) co_return same.error();
  if (Result<void> made = co_await git_.RunGit(commit_spec, *commit); !made) co_return made.error();
  // The paths are moved only now, because same_source refers to source_root until the last check.
  co_return StandaloneSnapshotInfo(std::move(source_root), std::move(destination));
}

}  // namespace drav
