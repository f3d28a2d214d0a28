/*
 * Clears away the directories that ended agents left under the worktree root and under each
 * repository's own worktrees directory. CleanupOrphanedAsync gathers the paths in use and hands
 * one directory at a time to CleanupDirectoryAsync, which takes each sub-directory through the
 * same steps: skip it if it is in use, keep it if it holds unsaved work, unregister it from git,
 * then delete the tree. The helpers that ask git answer a failed read with "keep", so an error
 * costs disk space and not someone's work. Marker files beside the checkouts tell a half-made one
 * from a finished one, and checkouts_ names those being made right now.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "core/base/ascii_text.h"
#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"
#include "daemon/config/daemon_config.h"
#include "daemon/worktrees/contained_tree.h"
#include "daemon/worktrees/worktree_layout.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The kind of a directory's ".git" entry chooses the work check: a directory means a repository of
// its own, a regular file means a linked worktree.
enum class GitEntryKind { kNone, kDirectory, kFile, kOther };

GitEntryKind SweepGitEntryOf(const std::string& directory) {
  struct stat info {};
  // The entry is not followed, so a symbolic link named ".git" is kOther and the directory is
  // judged by its plain contents.
  if (::lstat(JoinPath(directory, ".git").c_str(), &info) != 0) return GitEntryKind::kNone;
  if (S_ISDIR(info.st_mode)) return GitEntryKind::kDirectory;
  if (S_ISREG(info.st_mode)) return GitEntryKind::kFile;
  return GitEntryKind::kOther;
}

bool SweepIsDirectory(const std::string& path, bool follow) {
  struct stat info {};
  const int rc = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  return rc == 0 && S_ISDIR(info.st_mode);
}

// The names of the immediate sub-directories (links to directories are not
// entered; they are listed as they are).
Result<std::vector<std::string>> SubDirectories(const std::string& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
  if (!listing) return Error::FromErrno(errno, "Cannot list", directory);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The link itself is examined, so a link to a directory is left out of the names and the sweep
    // never reaches its target.
    if (SweepIsDirectory(JoinPath(directory, name), false)) names.push_back(name);
  }
  return names;
}

bool SweepIsFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The names of the marker files of worktrees being made in `directory`.
std::vector<std::string> CreatingMarkers(const std::string& directory) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
  if (!listing) return names;
  const std::string_view suffix = WorktreeManager::kCreatingSuffix;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    // The name must be longer than the suffix, since what precedes the suffix is the checkout's
    // name and may not be empty.
    if (name.size() > suffix.size() && name.ends_with(suffix) && SweepIsFile(JoinPath(directory, std::string(name)))) {
      names.emplace_back(name);
    }
  }
  return names;
}

Result<bool> HasAnyEntry(const std::string& directory) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
  if (!listing) return Error::FromErrno(errno, "Cannot list", directory);
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return true;
  }
  return false;
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && EqualsIgnoreAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

// `candidate` is one of the paths or holds one, or is the vendor-state or
// review-context directory beside one: those survive with their checkout.
bool InUse(std::string_view candidate, const std::vector<std::string>& full_paths) {
  if (IsActive(candidate, full_paths)) return true;
  for (std::string_view suffix : {std::string_view(".vendor-state"), std::string_view(".review-context")}) {
    // With "/r/w1" active, "/r/w1.vendor-state" is cut back to "/r/w1" and so counts as in use.
    if (EndsWithIgnoreCase(candidate, suffix) &&
        IsActive(candidate.substr(0, candidate.size() - suffix.size()), full_paths)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// True when the path is an active one or an ancestor of one, not when it lies below one. With
// "/r/w1/sub" active, "/r/w1" matches because a slash follows at index 5; with only "/r/w10"
// active it does not. Ignoring case can only make the sweep keep more.
bool IsActive(std::string_view path, const std::vector<std::string>& active_full_paths) {
  if (path.empty()) return false;
  for (const std::string& active : active_full_paths) {
    if (EqualsIgnoreAsciiCase(active, path)) return true;
    if (active.size() > path.size() && active[path.size()] == '/' &&
        EqualsIgnoreAsciiCase(std::string_view(active).substr(0, path.size()), path)) {
      return true;
    }
  }
  return false;
}

asio::awaitable<Result<void>> WorktreeManager::CleanupOrphanedAsync(std::optional<std::set<std::string>> active_paths) {
  std::vector<std::string> active;
  if (active_paths) {
    for (const std::string& path : *active_paths) active.push_back(FullPath(path));
  }
  const std::string& root = config_.paths.worktree_root;
  // The two named sub-directories are containers, not checkouts. Without the skip, the sweep would
  // judge each as a single candidate; the loop below sweeps their contents instead, without the
  // check for unsaved work.
  if (Result<void> swept = co_await CleanupDirectoryAsync(root, active, {"borrowed-snapshots", "scratch"}, true);
      !swept) {
    co_return swept;
  }
  for (std::string_view name : {"borrowed-snapshots", "scratch"}) {
    const std::string directory = JoinPath(root, name);
    // Sweeping through a link would delete sub-directories of its target, so a link in this place
    // goes to the no-follow delete instead. A failure is logged and the sweep goes on.
    if (SweepIsDirectory(directory, true) && ContainedTree::IsLink(directory)) {
      logger_.Log(kLogCleaningUp, directory);
      if (Result<void> gone = ContainedTree::DeleteTreeNoFollow(directory); !gone) {
        logger_.Log(kLogCleanupFailed, directory, gone.error().message);
      }
      continue;
    }
    if (Result<void> swept = co_await CleanupDirectoryAsync(directory, active, {}, false); !swept) co_return swept;
  }
  std::vector<std::string> repos;
  for (std::string pattern : config_.agents.allowed_repos) {
    while (!pattern.empty() && (pattern.back() == '/' || pattern.back() == '*')) pattern.pop_back();
    repos.push_back(pattern.empty() ? "/" : pattern);
  }
  // Also with no allow-list: every repository the daemon cut worktrees in.
  for (std::string& recorded : repos_.Repos()) repos.push_back(std::move(recorded));
  std::set<std::string> visited;
  for (const std::string& repo : repos) {
    const std::string directory = WorktreesRootFor(repo);
    // The allow-list and the recorded repositories may name the same place, so each resulting
    // directory is swept once.
    if (!visited.insert(FullPath(directory)).second) continue;
    if (Result<void> swept = co_await CleanupDirectoryAsync(directory, active, {}, true); !swept) co_return swept;
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> WorktreeManager::CleanupDirectoryAsync(std::string directory,
                                                                     const std::vector<std::string>& active_full_paths,
                                                                     std::vector<std::string> skip_names,
                                                                     bool check_work) {
  // A directory that does not exist has nothing to sweep and is no error. One that cannot be
  // listed is logged and also answered as success, so the caller carries on with the others.
  if (!SweepIsDirectory(directory, true)) co_return Result<void>();
  const std::string physical_directory = PhysicalPath::Of(directory);
  Result<std::vector<std::string>> names = SubDirectories(directory);
  if (!names) {
    logger_.Log(kLogCleanupFailed, directory, names.error().message);
    co_return Result<void>();
  }
  for (const std::string& name : *names) {
    bool skipped = false;
    for (const std::string& skip : skip_names) skipped = skipped || EqualsIgnoreAsciiCase(name, skip);
    if (skipped) continue;
    const std::string listed = JoinPath(directory, name);
    // InUse compares suffixes and exact lengths, so the candidate must not end in a slash.
    std::string candidate = FullPath(listed);
    while (candidate.size() > 1 && candidate.back() == '/') candidate.pop_back();
    if (InUse(candidate, active_full_paths)) continue;
    // Asked anew for each entry: a spawn may begin a checkout while the
    // sweep waits on git.
    if (InUse(JoinPath(physical_directory, name), checkouts_.Paths())) continue;
    // What a half-made checkout holds is the rest of its own creation, not
    // anyone's work.
    const std::string marker = listed + std::string(kCreatingSuffix);
    const bool half_made = SweepIsFile(marker);
    if (check_work && !half_made) {
      if (std::optional<std::string> reason = co_await LeftBehindWorkAsync(listed)) {
        logger_.Log(kLogOrphanKept, listed, OrphanKeptClause(*reason));
        continue;
      }
    }
    // This has to come before the delete, because it finds the owning repository through the
    // ".git" file inside the directory. False means the directory stays.
    if (!co_await UnregisterLeftWorktreeAsync(listed)) continue;
    logger_.Log(half_made ? kLogHalfMadeRemoved : kLogCleaningUp, listed);
    // A successful git removal may already have taken the directory away, so only what is still
    // there is deleted.
    if (SweepIsDirectory(listed, true)) {
      if (Result<void> gone = ContainedTree::DeleteTreeNoFollow(listed); !gone) {
        logger_.Log(kLogCleanupFailed, listed, gone.error().message);
        continue;
      }
    }
    // A failed unregister or delete has already moved on to the next name, so a tree still on disk
    // is treated as half-made by the next sweep too.
    if (half_made) AgentStarted(listed);
  }
  // A marker whose checkout never came to be, or is gone.
  for (const std::string& name : CreatingMarkers(directory)) {
    const std::string stem = name.substr(0, name.size() - kCreatingSuffix.size());
    const std::string listed = JoinPath(directory, stem);
    // A checkout in progress may have its marker before its directory exists, so checkouts_ is
    // asked as well. A directory that is still there, such as one that could not be deleted, keeps
    // its marker.
    if (IsActive(FullPath(listed), active_full_paths) ||
        IsActive(JoinPath(physical_directory, stem), checkouts_.Paths()) || SweepIsDirectory(listed, false)) {
      continue;
    }
    AgentStarted(listed);
  }
  co_return Result<void>();
}

// Answers why the directory must be kept, or nothing when it may go. Errors become a reason too,
// so the caller has no failure to handle.
asio::awaitable<std::optional<std::string>> WorktreeManager::LeftBehindWorkAsync(std::string directory) {
  auto read = [&]() -> asio::awaitable<Result<std::optional<std::string>>> {
    switch (SweepGitEntryOf(directory)) {
      case GitEntryKind::kDirectory:
        // A repository of its own: a standalone snapshot keeps its own
        // commits and changes, which nothing else holds.
        co_return co_await contents_.StandaloneUnsavedWorkAsync(directory);
      case GitEntryKind::kFile: {
        Result<std::optional<WorktreeInfo>> left = co_await LeftWorktreeAsync(directory);
        if (!left) co_return left.error();
        if (!*left) co_return std::optional<std::string>("its git dir could not be read");
        co_return co_await contents_.UnsavedWorkAsync(**left);
      }
      case GitEntryKind::kNone:
      case GitEntryKind::kOther:
        break;
    }
    // Without a usable ".git", any entry at all counts as work, even an empty sub-directory. A
    // directory of kind kOther has at least its ".git" entry and is therefore kept.
    Result<bool> any = HasAnyEntry(directory);
    if (!any) co_return any.error();
    if (*any) co_return std::optional<std::string>("files outside any git worktree");
    co_return std::optional<std::string>();
  };
  Result<std::optional<std::string>> reason = co_await read();
  if (reason) co_return *reason;
  // A cancelled read also keeps the directory, but is not logged as a failed check.
  if (reason.error().IsCancelled()) co_return std::optional<std::string>("it could not be read");
  // Every doubt keeps the directory.
  logger_.Log(kLogOrphanCheckFailed, directory, reason.error().message);
  co_return std::optional<std::string>("it could not be read");
}

// Rebuilds the worktree's record from git and the directory's name. There are three outcomes: an
// error when git could not be run, an empty optional when git ran but named no common directory,
// and otherwise the record.
asio::awaitable<Result<std::optional<WorktreeInfo>>> WorktreeManager::LeftWorktreeAsync(std::string directory) {
  const GitRunSpec spec{.directory = directory, .timeout = GitRunner::kGitTimeout, .contained = true};
  Result<GitCaptureResult> common =
      co_await git_.RunGitCaptureResult(spec, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) co_return common.error();
  Result<GitCaptureResult> branch = co_await git_.RunGitCaptureResult(spec, {"branch", "--show-current"});
  if (!branch) co_return branch.error();
  if (common->exit_code != 0) co_return std::optional<WorktreeInfo>();
  std::string printed(TrimAscii(common->stdout_text));
  while (!printed.empty() && (printed.back() == '/' || printed.back() == '\\')) printed.pop_back();
  // The source repository is the parent of the common git directory: "/src/app/.git" gives
  // "/src/app".
  const std::optional<std::string> source = DirectoryPart(printed);
  if (!source || source->empty()) co_return std::optional<WorktreeInfo>();
  const std::string name(FileNamePart(directory));
  WorktreeInfo info;
  info.path = directory;
  // On a detached HEAD git prints nothing and succeeds, so an empty branch covers both that case
  // and a failed command.
  info.branch = branch->exit_code == 0 ? std::string(TrimAscii(branch->stdout_text)) : std::string();
  info.source_repo = *source;
  info.fetched_ref = std::string(kReviewRefPrefix) + name;
  // The daemon owns the branch only if its name is the daemon's prefix followed by this
  // directory's own name; any other branch is treated as someone else's.
  info.owns_branch = *info.branch == std::string(kDaemonBranchPrefix) + name;
  co_return info;
}

std::string WorktreeManager::OrphanKeptClause(std::string_view reason) {
  // A reason that says what could not be read, or what git would not do,
  // is a clause of its own; the rest name what the directory holds.
  const bool clause = reason.find(" could not be read") != std::string_view::npos || reason.starts_with("git ");
  // The choice rests on the wording of the reasons: "files outside any git worktree" becomes "it
  // holds files outside any git worktree", while "its git dir could not be read" stays as it is. A
  // new reason has to suit one of the two forms.
  return clause ? std::string(reason) : "it holds " + std::string(reason);
}

std::string WorktreeManager::NotUnregisteredReason(std::string_view branch) {
  if (branch.empty()) return "git would not unregister it, and its detached HEAD is on no branch of the daemon's";
  return "git would not unregister it, and its branch " + std::string(branch) + " is not the daemon's";
}

// Answers whether the caller may delete the directory. Without a ".git" file there is no
// registration to undo, and the answer is yes.
asio::awaitable<bool> WorktreeManager::UnregisterLeftWorktreeAsync(std::string directory) {
  if (SweepGitEntryOf(directory) != GitEntryKind::kFile) co_return true;
  auto unregister = [&]() -> asio::awaitable<Result<bool>> {
    Result<std::optional<WorktreeInfo>> left = co_await LeftWorktreeAsync(directory);
    if (!left) co_return left.error();
    // With the work check on, such a directory was already kept, so this serves half-made
    // checkouts and the sweeps that skip the check.
    if (!*left) co_return true;
    const WorktreeInfo info = **left;
    auto remove = [&]() -> asio::awaitable<Result<GitCaptureResult>> {
      // Git runs in the source repository, not in the directory it is about to remove. Without
      // --force it would refuse a worktree with modified or untracked files.
      co_return co_await git_.RunGitCaptureResult(
          GitRunSpec{.directory = info.SourceRepo(), .timeout = GitRunner::kGitTimeout},
          {"worktree", "remove", "--force", directory});
    };
    Result<GitCaptureResult> removed = co_await WithWorktreeMetadataGate(identity_, info.SourceRepo(), remove);
    if (!removed) co_return removed.error();
    // If git refuses, a worktree on the daemon's own branch may still be deleted by the caller; on
    // another branch or a detached HEAD it is kept and the reason logged.
    if (removed->exit_code == 0 || info.owns_branch) co_return true;
    logger_.Log(kLogOrphanKept, directory, OrphanKeptClause(NotUnregisteredReason(info.BranchName())));
    co_return false;
  };
  Result<bool> answer = co_await unregister();
  if (answer) co_return *answer;
  logger_.Log(kLogOrphanCheckFailed, directory, answer.error().message);
  co_return false;
}

}  // namespace drav
