#pragma once

// Which vendor directory an agent runs in: the registered account a launch
// names, the vendor's default directory when it names none, or, for a
// resumed agent, the directory recorded at its first launch. Pure over a
// registry the caller loaded (AccountStore::TryLoad); it only asks whether
// directories exist and where their symbolic links lead.

#include <optional>
#include <string>

#include "core/accounts/account_store.h"

namespace drav {

struct ResolvedAccount {
  // The physical path, without a trailing separator.
  std::string directory;
  // None for a directory that is not registered.
  std::optional<std::string> account_id;
  // The account's label, else the last component of `directory`.
  std::string label;
  bool operator==(const ResolvedAccount&) const = default;
};

// Accepted: an account and no refusal; refused: a refusal and no account;
// neither: a launch that goes ahead without an account.
struct AccountResolutionOutcome {
  std::optional<ResolvedAccount> account;
  std::optional<std::string> refusal;
  // A resume whose recorded account the registry no longer holds: that
  // account's id, and the outcome is that of its recorded directory
  // resumed without an id.
  std::optional<std::string> unregistered_account = std::nullopt;
  bool Refused() const { return refusal.has_value(); }
  bool operator==(const AccountResolutionOutcome&) const = default;
};

struct AccountResolution {
  static AccountResolutionOutcome Resolve(const std::optional<AccountRegistry>& registry, HarnessId vendor,
                                          const std::optional<std::string>& account_id,
                                          const std::string& default_directory);
  // A recorded account that a registry which could be read no longer holds
  // resumes in its recorded directory as one without an id
  // (`unregistered_account` says so), and is refused without a recorded
  // directory, like a launch naming it: never in the default directory.
  // With no registry it is refused, since it cannot be told gone.
  static AccountResolutionOutcome ResolveForResume(const std::optional<AccountRegistry>& registry, HarnessId vendor,
                                                   const std::optional<std::string>& account_id,
                                                   const std::optional<std::string>& recorded_directory,
                                                   const std::string& default_directory);
  // "account_unavailable: no Codex account <id>".
  static std::string NoAccountText(HarnessId vendor, const std::string& id);
  // "account_unavailable: <directory> is missing".
  static std::string MissingText(const std::string& directory);
};

}  // namespace drav
