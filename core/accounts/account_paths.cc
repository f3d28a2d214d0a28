/*
 * Finds the account a session file belongs to by comparing paths: each account's layout names a
 * sessions directory, and Contains tests whether the file lies under it.
 */
#include "core/accounts/account_paths.h"

#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"
#include "core/harness/account_layout.h"
#include "core/harness/vendor_process.h"

namespace drav {

bool AccountPaths::Contains(const std::string& sessions_directory, const std::string& path) {
  const std::string full = FullPath(path);
  // The added slash keeps "/h/sessions-old/a" from matching "/h/sessions". Below, only the parent
  // directory is resolved, so a file that is itself a link counts where the link lies.
  if (full.starts_with(sessions_directory + "/")) return true;
  // Reached through a symbolic link, on either side.
  const std::string parent = AccountDirectory::Physical(ParentPath(full)) + "/";
  return parent.starts_with(sessions_directory + "/") ||
         parent.starts_with(AccountDirectory::Physical(sessions_directory) + "/");
}

const VendorAccount* AccountPaths::AccountForSessionFile(const std::string& session_file,
                                                         const AccountRegistry& registry, const std::string& home) {
  if (IsBlankOrMissing(session_file)) return nullptr;
  for (const VendorAccount& account : registry.accounts) {
    const std::optional<std::string> sessions = AccountLayouts::For(account.vendor).SessionsDirectory(account, home);
    if (sessions && Contains(*sessions, session_file)) return &account;
  }
  return nullptr;
}

}  // namespace drav
