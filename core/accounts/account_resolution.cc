/*
 * Decides which directory an agent runs in and returns either an accepted account or a refusal
 * text. Resolve serves a launch; ResolveForResume serves a resumed agent and falls back to Resolve
 * when no directory was recorded. Registry entries are looked up by id or by directory, within the
 * given vendor. A registered account's directory or a recorded one must exist, while the default
 * directory is accepted without that check.
 */
#include "core/accounts/account_resolution.h"

#include <sys/stat.h>

#include "core/accounts/account_snapshot_builder.h"
#include "core/fs/path_text.h"
#include "core/harness/vendor_process.h"

namespace drav {

namespace {

// An empty text counts as none given, so an empty id leads to the default directory instead of a
// failed lookup.
bool Present(const std::optional<std::string>& text) { return text && !text->empty(); }

// stat follows symbolic links: a link to a directory passes, while a dangling link or a path that
// cannot be examined counts as missing.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The result, like that of ForDirectory, points into the caller's registry and is valid only as
// long as that is. An id registered for another vendor is not found.
const VendorAccount* ForId(const std::optional<AccountRegistry>& registry, HarnessId vendor, const std::string& id) {
  if (!registry) return nullptr;
  for (const VendorAccount& account : registry->accounts) {
    if (account.vendor == vendor && account.id == id) return &account;
  }
  return nullptr;
}

const VendorAccount* ForDirectory(const std::optional<AccountRegistry>& registry, HarnessId vendor,
                                  const std::string& directory) {
  const std::optional<std::string> key = DirectoryKey::Of(directory);
  if (!registry || !key) return nullptr;
  for (const VendorAccount& account : registry->accounts) {
    if (account.vendor != vendor) continue;
    // Compared by physical path with case (Linux file systems tell
    // "~/.Claude" from "~/.claude"); the key only rules out what is no path.
    if (DirectoryKey::Of(account.directory) && AccountDirectory::Same(account.directory, directory)) return &account;
  }
  return nullptr;
}

AccountResolutionOutcome Accepted(const std::string& directory, const VendorAccount* account) {
  ResolvedAccount resolved{.directory = AccountDirectory::Physical(directory)};
  if (account) resolved.account_id = account->id;
  if (account && !account->label.empty()) {
    resolved.label = account->label;
  } else {
    // Also used for a registered account whose label is empty: "/home/u/.codex" gives ".codex".
    resolved.label = std::string(FileNamePart(resolved.directory));
  }
  return {std::move(resolved), std::nullopt};
}

AccountResolutionOutcome Refused(std::string text) { return {std::nullopt, std::move(text)}; }

}  // namespace

std::string AccountResolution::NoAccountText(HarnessId vendor, const std::string& id) {
  return "account_unavailable: no " + std::string(HarnessRow(vendor).enum_name) + " account " + id;
}

std::string AccountResolution::MissingText(const std::string& directory) {
  return "account_unavailable: " + directory + " is missing";
}

AccountResolutionOutcome AccountResolution::Resolve(const std::optional<AccountRegistry>& registry, HarnessId vendor,
                                                    const std::optional<std::string>& account_id,
                                                    const std::string& default_directory) {
  // A default directory that is registered takes on that account's id and label, though the launch
  // named none.
  if (!Present(account_id)) return Accepted(default_directory, ForDirectory(registry, vendor, default_directory));
  const VendorAccount* account = ForId(registry, vendor, *account_id);
  if (!account) return Refused(NoAccountText(vendor, *account_id));
  if (IsDirectory(account->directory)) return Accepted(account->directory, account);
  return Refused(MissingText(account->directory));
}

AccountResolutionOutcome AccountResolution::ResolveForResume(const std::optional<AccountRegistry>& registry,
                                                             HarnessId vendor,
                                                             const std::optional<std::string>& account_id,
                                                             const std::optional<std::string>& recorded_directory,
                                                             const std::string& default_directory) {
  if (!Present(recorded_directory)) return Resolve(registry, vendor, account_id, default_directory);
  // The nested call passes no id, so it cannot enter this branch again and ends in the directory
  // check at the bottom.
  if (registry && Present(account_id) && !ForId(registry, vendor, *account_id)) {
    // The session lives in the directory it ran in, never in the default
    // login's: it resumes there as a recorded directory without an id.
    AccountResolutionOutcome unregistered =
        ResolveForResume(registry, vendor, std::nullopt, recorded_directory, default_directory);
    unregistered.unregistered_account = *account_id;
    return unregistered;
  }
  if (Present(account_id)) {
    const VendorAccount* account = ForId(registry, vendor, *account_id);
    // Only a missing registry leads here; with one loaded, an unknown id was handled above.
    if (!account) return Refused(NoAccountText(vendor, *account_id));
    // The recorded directory is used rather than account->directory, so the session resumes where
    // it ran even if the account now points elsewhere.
    if (IsDirectory(*recorded_directory)) return Accepted(*recorded_directory, account);
    return Refused(MissingText(*recorded_directory));
  }
  if (IsDirectory(*recorded_directory)) {
    return Accepted(*recorded_directory, ForDirectory(registry, vendor, *recorded_directory));
  }
  return Refused(MissingText(*recorded_directory));
}

}  // namespace drav
