#include "daemon/host/account_choice.h"

#include "core/accounts/account_resolution.h"
#include "core/harness/vendor_tables/vendor_homes.h"

namespace drav {

std::optional<std::string> RegistryAccountChooser::ConfigDirectoryFor(std::string_view vendor) const {
  const std::optional<HarnessId> id = HarnessNames::From(vendor);
  if (!id) return std::nullopt;
  auto found = defaults_.find(*id);
  if (found == defaults_.end()) return std::nullopt;
  return found->second;
}

std::optional<AccountRegistry> RegistryAccountChooser::Registry() const {
  if (!store_) return std::nullopt;
  return store_->TryLoad();
}

AccountResolutionOutcome RegistryAccountChooser::Resolve(std::string_view vendor,
                                                         const std::optional<std::string>& account_id,
                                                         const std::string& config_directory) const {
  const std::optional<HarnessId> id = HarnessNames::From(vendor);
  if (!id) return {};
  return AccountResolution::Resolve(Registry(), *id, account_id, config_directory);
}

AccountResolutionOutcome RegistryAccountChooser::ResolveForResume(
    std::string_view vendor, const std::optional<std::string>& recorded_account_directory,
    const std::optional<std::string>& recorded_account_id, const std::string& config_directory) const {
  const std::optional<HarnessId> id = HarnessNames::From(vendor);
  if (!id) return {};
  return AccountResolution::ResolveForResume(Registry(), *id, recorded_account_id, recorded_account_directory,
                                             config_directory);
}

Result<std::shared_ptr<const ResolvedAccount>> RegistrySpawnAccounts::Resolve(
    const std::string& vendor, const std::optional<std::string>& selector) const {
  if (!selector || selector->empty()) return std::shared_ptr<const ResolvedAccount>();
  AccountResolutionOutcome outcome = ResolveAccount(*chooser_, vendor, selector, std::nullopt);
  if (outcome.refusal) return Error::Make(ErrorReason::kInvalidOperation, *outcome.refusal);
  if (!outcome.account) return std::shared_ptr<const ResolvedAccount>();
  return std::make_shared<const ResolvedAccount>(std::move(*outcome.account));
}

std::optional<std::string> RegistryAccountLabels::LabelOf(const std::string& account_id) const {
  if (!store_) return std::nullopt;
  const std::optional<AccountRegistry> registry = store_->TryLoad();
  if (!registry) return std::nullopt;
  const VendorAccount* account = registry->Find(account_id);
  if (!account || account->label.empty()) return std::nullopt;
  return account->label;
}

Result<std::optional<std::string>> AccountVendorHomes::Apply(EnvironmentMap& environment, std::string_view vendor,
                                                             const ResolvedAccount& account) const {
  std::vector<std::string> removed = VendorHomeEnv::Apply(environment, vendor, account.directory, home_);
  if (removed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(removed.front()));
}

}  // namespace drav
