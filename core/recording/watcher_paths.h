#pragma once

// The watcher directory shared by the tool's processes (daemons and the
// hook-started watchers): claims, pid files, spawn locks and session-end
// records. Every name built here from an outside id must be a plain file
// name, so that no id can name a path outside the directory; a refused id
// gives no path, and its callers answer their safe negative.

#include <optional>
#include <string>
#include <string_view>

#include "core/config/config_root.h"

namespace drav {

struct WatcherPaths {
  static constexpr const char* kEnvironmentVariable = "DRAV_WATCHER_DIR";

  std::string directory;

  // DRAV_WATCHER_DIR when set and not empty, else "watchers" under the root.
  static WatcherPaths FromEnvironment(const ConfigRoot& root);

  // "<id>.pid" and "<id>.spawnlock".
  std::optional<std::string> PidFile(std::string_view session_id) const;
  std::optional<std::string> SpawnLockFile(std::string_view session_id) const;

  // The directory joined with `stem` + `suffix` when that is a plain file
  // name; none otherwise.
  std::optional<std::string> FileFor(std::string_view stem, std::string_view suffix) const;
};

}  // namespace drav
