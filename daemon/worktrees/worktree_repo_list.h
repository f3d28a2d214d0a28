#pragma once

// The repositories the daemon has cut worktrees in, kept in a small state
// file ("worktree-repos.json" in the daemon's state directory) so that the
// start-up sweep visits each one's worktrees root whatever the allow-list
// holds. A repository is recorded before its first worktree directory is
// made, so a crash half-way through a creation still leaves it known. A
// damaged file is set aside with one warning and the list starts empty.
// Used on the loop.

#include <set>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/json/json.h"
#include "core/logging/log.h"

namespace drav {

struct WorktreeRepoFile {
  std::vector<std::string> repos;

  bool operator==(const WorktreeRepoFile&) const = default;
  static constexpr auto kJson =
      json::ValueRecord("WorktreeRepoFile", json::Member("repos", &WorktreeRepoFile::repos).Required());
};

class WorktreeRepoList {
 public:
  static constexpr std::string_view kFileName = "worktree-repos.json";

  static constexpr LogMessage kLogSetAside{
      787423742, LogLevel::kWarning, "LogWorktreeReposSetAside",
      "The damaged list of repositories with agent worktrees at {Path} was set aside as {Aside}; the list starts "
      "empty\n{Error}"};
  static constexpr LogMessage kLogKept{
      309444463, LogLevel::kWarning, "LogWorktreeReposUnreadable",
      "The list of repositories with agent worktrees at {Path} could not be read and is left as it is\n{Error}"};

  // `clock` names a file set aside; it outlives the list.
  WorktreeRepoList(std::string state_directory, const Clock& clock, Logger logger);

  // The recorded repositories, read from the file the first time.
  std::vector<std::string> Repos();
  // Records `repo` (canonical) and writes the file when it is new.
  Result<void> Add(const std::string& repo);

 private:
  void ReadOnce();

  std::string state_directory_;
  std::string path_;
  const Clock& clock_;
  Logger logger_;
  bool loaded_ = false;
  // A file that could not be read nor set aside is never written over.
  bool frozen_ = false;
  std::set<std::string> repos_;
};

}  // namespace drav
