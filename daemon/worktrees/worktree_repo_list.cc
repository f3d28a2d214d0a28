/*
 * Keeps a sorted, duplicate-free set of repository paths in memory, backed by a JSON file that is
 * read on first use. Repos and Add both go through ReadOnce, which settles whether the list starts
 * filled, empty or frozen. Add writes the complete new list to disk before it changes the set, so
 * memory does not claim a repository that failed to be saved.
 */
#include "daemon/worktrees/worktree_repo_list.h"

#include <system_error>

#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/move_aside.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(WorktreeRepoFile)

namespace drav {

namespace {

// Thousands of repositories stay far below this.
constexpr size_t kMaxFileBytes = 4 * 1024 * 1024;

}  // namespace

// path_ is built from the member state_directory_, since the parameter has already been moved
// from. That relies on state_directory_ being declared before path_.
WorktreeRepoList::WorktreeRepoList(std::string state_directory, const Clock& clock, Logger logger)
    : state_directory_(std::move(state_directory)),
      path_(JoinPath(state_directory_, kFileName)),
      clock_(clock),
      logger_(std::move(logger)) {}

void WorktreeRepoList::ReadOnce() {
  if (loaded_) return;
  // Set before the read, so a failed read is not tried again and its warning is logged once.
  loaded_ = true;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path_, kMaxFileBytes);
  // A missing file is the normal first start: the list is empty and nothing is logged.
  if (!text && text.error().system == std::errc::no_such_file_or_directory) return;
  // Read and parse errors are folded into one result, so both take the same set-aside path below.
  Result<WorktreeRepoFile> file = text ? json::Read<WorktreeRepoFile>(*text) : Result<WorktreeRepoFile>(text.error());
  if (file) {
    repos_.insert(file->repos.begin(), file->repos.end());
    return;
  }
  Result<std::string> aside = MoveAside(path_, clock_.UtcNow());
  if (!aside) {
    logger_.Log(kLogKept, path_, file.error().message + "\n" + aside.error().message);
    // From here Add refuses new repositories, which keeps the file on disk from being replaced by
    // a list that lacks its entries.
    frozen_ = true;
    return;
  }
  logger_.Log(kLogSetAside, path_, *aside, file.error().message);
}

std::vector<std::string> WorktreeRepoList::Repos() {
  ReadOnce();
  return {repos_.begin(), repos_.end()};
}

Result<void> WorktreeRepoList::Add(const std::string& repo) {
  ReadOnce();
  if (repos_.contains(repo)) return {};
  if (frozen_) {
    return Error::Make(ErrorReason::kIo, "The list of repositories with agent worktrees at " + path_ +
                                             " cannot be read, so " + repo + " cannot be recorded");
  }
  if (Result<void> made = OwnerOnlyDirectory::Ensure(state_directory_); !made) return made.error();
  WorktreeRepoFile file{.repos = {repos_.begin(), repos_.end()}};
  file.repos.push_back(repo);
  Result<std::string> text = json::Write(file);
  if (!text) return text.error();
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  if (Result<void> written = WriteFileAtomic(path_, *text, options); !written) return written.error();
  // Inserted last: after a failed write the repository is still unknown, so a later Add tries
  // again instead of returning early.
  repos_.insert(repo);
  return {};
}

}  // namespace drav
