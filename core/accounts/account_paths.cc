#include "core/accounts/account_paths.h"

#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"
#include "core/harness/codex/codex_paths.h"
#include "core/harness/vendor_process.h"

namespace drav {

bool AccountPaths::Contains(const std::string& sessions_directory, const std::string& path) {
  const std::string full = FullPath(path);
  if (full.starts_with(sessions_directory + "/")) return true;
  // Reached through a symbolic link, on either side.
  const std::string parent = AccountDirectory::Physical(ParentPath(full)) + "/";
  return parent.starts_with(sessions_directory + "/") ||
         parent.starts_with(AccountDirectory::Physical(sessions_directory) + "/");
}

const VendorAccount* AccountPaths::CodexAccountForRollout(const std::string& rollout_path,
                                                          const AccountRegistry& registry, const std::string& home) {
  if (IsBlankOrMissing(rollout_path)) return nullptr;
  for (const VendorAccount& account : registry.accounts) {
    if (HostedVendorTraits::Of(account.vendor).account_layout != AccountLayout::kSessionsHome) continue;
    if (Contains(CodexPaths::OfAccount(home, account.directory).Sessions(), rollout_path)) return &account;
  }
  return nullptr;
}

}  // namespace drav
