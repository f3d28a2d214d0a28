#pragma once

// The settings the running daemon changes after start-up. Everything else
// in DaemonConfig is read-only once start-up is done; these change through
// the setters below, each naming who changes it:
// - the agent limit: the local settings request (`SetMaxConcurrentAgents`);
// - the advertised vendor sets, model catalogs and catalog fingerprints:
//   start-up, then the capability refresh pass;
// - the late catalog keys: the start-up catalog probe's overrun listener,
//   then the capability refresh pass;
// - the unattended advertisement, the Codex acknowledgement and
//   registration failure: the hub link and the capability refresh;
// - the experimental settings error: the experimental settings watcher.
// The vendor sets, catalogs and fingerprints are read and written on the
// event-loop thread only; the other members are safe from any thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/contracts/daemon_capability_records.h"
#include "core/contracts/vendor_model_option.h"
#include "daemon/headless/catalog_path_stat.h"
#include "daemon/config/codex_transport_resolution.h"

namespace drav {

// The capabilities together with the Codex resolution they were computed
// with; replaced as a whole so readers never see one without the other.
struct UnattendedAdvertisement {
  std::optional<std::vector<UnattendedVendorCapability>> capabilities;
  CodexTransportResolution codex;

  bool operator==(const UnattendedAdvertisement&) const = default;
};

// A set of strings that any thread may change.
class ConcurrentStringSet {
 public:
  // True when `key` was not present.
  bool Add(std::string key);
  bool Remove(const std::string& key);
  bool Contains(const std::string& key) const;
  std::vector<std::string> Snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
};

class LiveSettings {
 public:
  // Vendor id (or account key) to its models; catalog key to its files' fingerprints.
  using ModelsByKey = std::map<std::string, std::vector<VendorModelOption>>;
  using FingerprintsByKey = std::map<std::string, std::vector<CatalogPathStat>>;

  LiveSettings();
  LiveSettings(const LiveSettings&) = delete;
  LiveSettings& operator=(const LiveSettings&) = delete;

  // 0 is unlimited.
  int32_t MaxConcurrentAgents() const { return max_concurrent_agents_.load(std::memory_order_acquire); }
  void SetMaxConcurrentAgents(int32_t limit) { max_concurrent_agents_.store(limit, std::memory_order_release); }

  const std::vector<std::string>& SupportedVendors() const { return supported_vendors_; }
  void SetSupportedVendors(std::vector<std::string> vendors) { supported_vendors_ = std::move(vendors); }
  const std::vector<std::string>& UnattendedVendors() const { return unattended_vendors_; }
  void SetUnattendedVendors(std::vector<std::string> vendors) { unattended_vendors_ = std::move(vendors); }
  const std::vector<std::string>& PrReviewVendors() const { return pr_review_vendors_; }
  void SetPrReviewVendors(std::vector<std::string> vendors) { pr_review_vendors_ = std::move(vendors); }
  const std::vector<std::string>& AcpPresetVendors() const { return acp_preset_vendors_; }
  void SetAcpPresetVendors(std::vector<std::string> vendors) { acp_preset_vendors_ = std::move(vendors); }
  const std::vector<std::string>& PermissionModeVendors() const { return permission_mode_vendors_; }
  void SetPermissionModeVendors(std::vector<std::string> vendors) { permission_mode_vendors_ = std::move(vendors); }

  // Model catalogs, by vendor id and by account key (none: not probed yet).
  const std::optional<ModelsByKey>& VendorModels() const { return vendor_models_; }
  void SetVendorModels(std::optional<ModelsByKey> models) { vendor_models_ = std::move(models); }
  const std::optional<ModelsByKey>& VendorModelsByAccount() const { return vendor_models_by_account_; }
  void SetVendorModelsByAccount(std::optional<ModelsByKey> models) {
    vendor_models_by_account_ = std::move(models);
  }
  // Fingerprints of the catalog files as they were when the probe started.
  const std::optional<FingerprintsByKey>& CatalogBaselines() const { return catalog_baselines_; }
  void SetCatalogBaselines(std::optional<FingerprintsByKey> baselines) { catalog_baselines_ = std::move(baselines); }
  // Catalog keys whose start-up probe answered after its limit.
  ConcurrentStringSet& LateCatalogKeys() { return late_catalog_keys_; }
  const ConcurrentStringSet& LateCatalogKeys() const { return late_catalog_keys_; }

  std::shared_ptr<const UnattendedAdvertisement> Advertisement() const;
  void Advertise(std::vector<UnattendedVendorCapability> capabilities, CodexTransportResolution codex);
  std::shared_ptr<const CodexTransportResolution> AcknowledgedCodex() const;
  // Installs `resolution` only when its generation is newer; true if it did.
  // It records what the server holds.
  bool AcknowledgeCodex(const CodexTransportResolution& resolution);
  int64_t CodexRegistrationFailedGeneration() const;
  // Records the generation only when newer; true if it did. Like the
  // acknowledgement, it records what the server was not told.
  bool CodexRegistrationFailed(const CodexTransportResolution& resolution);
  std::optional<std::string> ExperimentalSettingsError() const;
  void SetExperimentalSettingsError(std::optional<std::string> reason);

 private:
  std::atomic<int32_t> max_concurrent_agents_{20};
  std::vector<std::string> supported_vendors_;
  std::vector<std::string> unattended_vendors_;
  std::vector<std::string> pr_review_vendors_;
  std::vector<std::string> acp_preset_vendors_;
  std::vector<std::string> permission_mode_vendors_;
  std::optional<ModelsByKey> vendor_models_;
  std::optional<ModelsByKey> vendor_models_by_account_;
  std::optional<FingerprintsByKey> catalog_baselines_;
  ConcurrentStringSet late_catalog_keys_;
  std::atomic<std::shared_ptr<const UnattendedAdvertisement>> advertisement_;
  std::atomic<std::shared_ptr<const CodexTransportResolution>> acknowledged_codex_;
  std::atomic<int64_t> codex_registration_failed_generation_{0};
  std::atomic<std::shared_ptr<const std::string>> experimental_settings_error_;
};

}  // namespace drav
