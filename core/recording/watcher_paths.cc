/*
 * Picks the directory for the watcher files and turns ids into file paths in it; each of those
 * paths passes the check in FileFor.
 */
#include "core/recording/watcher_paths.h"

#include <cstdlib>

#include "core/fs/path_text.h"

namespace drav {

WatcherPaths WatcherPaths::FromEnvironment(const ConfigRoot& root) {
  if (const char* value = std::getenv(kEnvironmentVariable); value != nullptr && value[0] != '\0') {
    return WatcherPaths{value};
  }
  return WatcherPaths{root.Path("watchers")};
}

std::optional<std::string> WatcherPaths::PidFile(std::string_view session_id) const {
  return FileFor(session_id, ".pid");
}

std::optional<std::string> WatcherPaths::SpawnLockFile(std::string_view session_id) const {
  return FileFor(session_id, ".spawnlock");
}

std::optional<std::string> WatcherPaths::FileFor(std::string_view stem, std::string_view suffix) const {
  // An empty stem would otherwise still give a name, such as ".pid", that all empty ids would
  // share.
  if (stem.empty()) return std::nullopt;
  std::string name(stem);
  name += suffix;
  if (!IsPlainFileName(name)) return std::nullopt;
  return JoinPath(directory, name);
}

}  // namespace drav
