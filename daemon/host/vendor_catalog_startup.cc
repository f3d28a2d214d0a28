// The start-up step that probes every vendor's model catalog, and each Codex
// account's, under one ceiling.

#include <utility>

#include "core/async/await_all.h"
#include "core/contracts/accounts_snapshot.h"
#include "daemon/config/daemon_config.h"
#include "daemon/headless/vendor_model_catalogs.h"
#include "daemon/host/vendor_catalog_startup.h"

namespace drav {

namespace {

constexpr LogMessage kLogCatalogProbeOverran{
    475238773, LogLevel::kWarning, "LogCatalogProbeOverran",
    "Model catalog probe for {Key} did not finish within {Seconds}s; starting without its models"};
constexpr LogMessage kLogCatalogProbeAnsweredLate{
    2075681763, LogLevel::kInformation, "LogCatalogProbeAnsweredLate",
    "Model catalog probe for {Key} answered after the startup limit; re-probing it"};
constexpr LogMessage kLogVendorModels{75052827, LogLevel::kInformation, "LogVendorModels", "{Vendor}: {Count} models"};

// Logs an overrun; a late answer is not used itself: its key makes the
// catalog watcher probe again.
class StartupProbeOverrunListener final : public IProbeOverrunListener {
 public:
  StartupProbeOverrunListener(const DaemonConfig& config, Logger logger, int64_t seconds)
      : config_(config), logger_(std::move(logger)), seconds_(seconds) {}

  void Overran(const std::string& key) override { logger_.Log(kLogCatalogProbeOverran, key, seconds_); }
  void AnsweredLate(const std::string& key) override {
    logger_.Log(kLogCatalogProbeAnsweredLate, key);
    config_.live().LateCatalogKeys().Add(key);
  }

 private:
  const DaemonConfig& config_;
  const Logger logger_;
  const int64_t seconds_;
};

}  // namespace

ProbeCeiling StartupCatalogCeiling(const DaemonConfig& config, const Logger& logger, const Clock& clock,
                                   std::chrono::nanoseconds limit) {
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return ProbeCeiling{
      .limit = limit, .clock = clock, .listener = MakeShared<StartupProbeOverrunListener>(config, logger, seconds)};
}

boost::asio::awaitable<void> ProbeVendorCatalogsAsync(const DaemonConfig& config, const RuntimeFactoryList& factories,
                                                      std::shared_ptr<const AccountsSnapshotDto> accounts,
                                                      CancelToken cancel, ProbeCeiling ceiling) {
  const std::vector<std::string> vendors = config.live().SupportedVendors();
  const std::shared_ptr<IHostedAgentRuntimeFactory> account_factory =
      VendorModelCatalogs::AccountFactory(factories, vendors);
  std::optional<std::vector<CatalogAccount>> account_list;
  if (account_factory) account_list = VendorModelCatalogs::AccountsIn(accounts);
  // Taken before probing, so that a change made during the probe is noticed.
  config.live().SetCatalogBaselines(
      VendorModelCatalogs::FingerprintCatalogPaths(factories, vendors, account_factory, account_list));

  std::vector<boost::asio::awaitable<ModelCatalogMap>> probes;
  probes.push_back(VendorModelCatalogs::ProbeAsync(factories, vendors, cancel, ceiling));
  if (account_factory) {
    probes.push_back(VendorModelCatalogs::ProbeByAccountAsync(account_factory, std::move(*account_list), cancel,
                                                              std::move(ceiling)));
  }
  std::vector<ModelCatalogMap> results = co_await AwaitAll(std::move(probes));
  ModelCatalogMap by_account = results.size() > 1 ? std::move(results[1]) : ModelCatalogMap{};
  // The models the configuration already holds win over probed ones.
  config.live().SetVendorModels(
      VendorModelCatalogs::Merge(std::move(results[0]), config.live().VendorModels().value_or(ModelCatalogMap{})));
  config.live().SetVendorModelsByAccount(std::move(by_account));
}

void LogVendorModels(const Logger& logger, const DaemonConfig& config) {
  if (config.live().VendorModels()) {
    for (const auto& [vendor, models] : *config.live().VendorModels())
      logger.Log(kLogVendorModels, vendor, models.size());
  }
  if (config.live().VendorModelsByAccount()) {
    for (const auto& [account, models] : *config.live().VendorModelsByAccount()) {
      logger.Log(kLogVendorModels, VendorModelCatalogs::AccountKey(account), models.size());
    }
  }
}

}  // namespace drav
