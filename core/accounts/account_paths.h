#pragma once

// Which registered account a vendor's session file belongs to: the one whose
// layout keeps its session files in a directory that holds it (Codex keeps
// its rollouts under "sessions" in its home).

#include <string>

#include "core/accounts/account_store.h"

namespace drav {

struct AccountPaths {
  // Whether `path` lies under `sessions_directory`, as written or through a
  // symbolic link of its parent directory; compared with case.
  static bool Contains(const std::string& sessions_directory, const std::string& path);
  // The first registered account whose sessions directory holds the file,
  // or null.
  static const VendorAccount* AccountForSessionFile(const std::string& session_file, const AccountRegistry& registry,
                                                    const std::string& home);
};

}  // namespace drav
