#pragma once

// The launch side of the vendor accounts: which registered account or
// default directory a launch, resume or local spawn runs in, the labels of
// the live agents' accounts, and the vendor home variable that points a
// child at its account. Each reads the registry afresh (AccountStore::TryLoad),
// so the command-line tool's changes count at the next launch.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/accounts/account_store.h"
#include "core/base/shared.h"
#include "daemon/orchestrator/launch_checks.h"
#include "daemon/orchestrator/local/local_control_parts.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"

namespace drav {

class RegistryAccountChooser final : public IAccountChooser {
 public:
  // Without a store no account id resolves; `defaults` are the daemon's own
  // Claude Code configuration directory and Codex home.
  RegistryAccountChooser(std::optional<AccountStore> store, std::map<HarnessId, std::string> defaults)
      : store_(std::move(store)), defaults_(std::move(defaults)) {}

  std::optional<std::string> ConfigDirectoryFor(std::string_view vendor) const override;
  AccountResolutionOutcome Resolve(std::string_view vendor, const std::optional<std::string>& account_id,
                                   const std::string& config_directory) const override;
  AccountResolutionOutcome ResolveForResume(std::string_view vendor,
                                            const std::optional<std::string>& recorded_account_directory,
                                            const std::optional<std::string>& recorded_account_id,
                                            const std::string& config_directory) const override;

 private:
  std::optional<AccountRegistry> Registry() const;

  std::optional<AccountStore> store_;
  std::map<HarnessId, std::string> defaults_;
};

// A person's local spawn resolves its selector as a server launch does.
class RegistrySpawnAccounts final : public ISpawnAccounts {
 public:
  explicit RegistrySpawnAccounts(Shared<const IAccountChooser> chooser) : chooser_(std::move(chooser)) {}
  Result<std::shared_ptr<const ResolvedAccount>> Resolve(const std::string& vendor,
                                                         const std::optional<std::string>& selector) const override;

 private:
  Shared<const IAccountChooser> chooser_;
};

class RegistryAccountLabels final : public IAccountLabels {
 public:
  explicit RegistryAccountLabels(std::optional<AccountStore> store) : store_(std::move(store)) {}
  std::optional<std::string> LabelOf(const std::string& account_id) const override;

 private:
  std::optional<AccountStore> store_;
};

// The vendor's home variable at the account's directory (VendorHomeEnv).
class AccountVendorHomes final : public IVendorAccountHomes {
 public:
  explicit AccountVendorHomes(std::string home) : home_(std::move(home)) {}
  Result<std::optional<std::string>> Apply(EnvironmentMap& environment, std::string_view vendor,
                                           const ResolvedAccount& account) const override;

 private:
  std::string home_;
};

}  // namespace drav
