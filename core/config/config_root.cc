/*
 * Finds the configuration directory and builds the paths and locks below it. The environment
 * variable wins over the home directory, and paths are joined as plain text, so a relative root
 * stays relative to the working directory. Locks are requested with the joined path, and their
 * files go in a directory under the same root.
 */
#include "core/config/config_root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/config/config_file_lock.h"

namespace drav {

std::string UserHomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A zero return with `found` null means there is no such account. `pw_dir` points into `buffer`,
  // so it is copied into the returned string before the buffer goes.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

ConfigRoot ConfigRoot::FromEnvironment() {
  if (const char* value = std::getenv("DRAV_CONFIG_DIR"); value != nullptr && value[0] != '\0') {
    return ConfigRoot(value);
  }
  return UnderHome(UserHomeDirectory());
}

ConfigRoot ConfigRoot::UnderHome(std::string_view home) {
  ConfigRoot home_root{std::string(home)};
  return ConfigRoot(home_root.Path({".config", "drav"}));
}

std::string ConfigRoot::Path(std::initializer_list<std::string_view> parts) const {
  std::string result = directory_;
  for (std::string_view part : parts) {
    // "/home/u/" with ".config" and "drav" gives "/home/u/.config/drav". An empty root adds no
    // leading separator, so ".locks" stays relative.
    const bool separated = (!result.empty() && result.back() == '/') || (!part.empty() && part.front() == '/');
    if (!result.empty() && !part.empty() && !separated) result.push_back('/');
    result.append(part);
  }
  return result;
}

std::string ConfigRoot::LockDirectory() const { return Path(".locks"); }

Result<ConfigFileLease> ConfigRoot::AcquireLock(std::string_view file_name) const {
  return AcquireLock(file_name, ConfigFileLock::kDefaultWait);
}

Result<ConfigFileLease> ConfigRoot::AcquireLock(std::string_view file_name, std::chrono::milliseconds wait) const {
  return ConfigFileLock::Acquire(Path(file_name), LockDirectory(), wait);
}

}  // namespace drav
