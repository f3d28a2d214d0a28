#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "core/base/error.h"

namespace drav {

class ConfigFileLease;

// The configuration directory of the tool. Every configuration file is
// addressed as a path under one root. The directory is kept exactly as
// given: it may be relative and is never normalised.
class ConfigRoot {
 public:
  explicit ConfigRoot(std::string directory) : directory_(std::move(directory)) {}

  // `DRAV_CONFIG_DIR` when set and not empty (unchanged), else the root under
  // the user's home directory.
  static ConfigRoot FromEnvironment();
  // `<home>/.config/drav`.
  static ConfigRoot UnderHome(std::string_view home);

  const std::string& Directory() const { return directory_; }

  // The root followed by `parts`, a separator inserted between two pieces
  // unless one already has one at the junction. An absolute part is
  // appended, never substituted for what precedes it.
  std::string Path(std::initializer_list<std::string_view> parts) const;
  std::string Path(std::string_view part) const { return Path({part}); }

  // Where the locks of files under this root live: an owner-only directory
  // inside the root, so that every process of the user that addresses the
  // same root shares them.
  std::string LockDirectory() const;

  // The cross-process lock of the file `file_name` under the root, waiting
  // up to ConfigFileLock::kDefaultWait or `wait` (core/config/config_file_lock.h).
  Result<ConfigFileLease> AcquireLock(std::string_view file_name) const;
  Result<ConfigFileLease> AcquireLock(std::string_view file_name, std::chrono::milliseconds wait) const;

  bool operator==(const ConfigRoot&) const = default;

 private:
  std::string directory_;
};

// The user's home directory: `HOME` when it is absolute, else the home of the
// user's account entry; empty when neither is known.
std::string UserHomeDirectory();

}  // namespace drav
