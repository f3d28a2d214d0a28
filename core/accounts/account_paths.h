#pragma once

// Which registered Codex home a rollout file belongs to: Codex keeps its
// rollouts under "sessions" in its home.

#include <string>

#include "core/accounts/account_store.h"

namespace drav {

struct AccountPaths {
  // Whether `path` lies under `sessions_directory`, as written or through a
  // symbolic link of its parent directory; compared with case.
  static bool Contains(const std::string& sessions_directory, const std::string& path);
  // The first registered Codex account whose sessions directory holds the
  // rollout, or null.
  static const VendorAccount* CodexAccountForRollout(const std::string& rollout_path, const AccountRegistry& registry,
                                                     const std::string& home);
};

}  // namespace drav
