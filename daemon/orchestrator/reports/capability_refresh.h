#pragma once

// Keeping the advertised capabilities current: the discovery check, the
// single-flight refresh and the flags its run takes, the commitment of the
// Codex transport resolution, and the account-label cache the status rows
// read. CapabilityRefreshPass is the run: it recomputes the vendor sets,
// versions and model catalogs and sends the update when they changed.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/contracts/daemon_capability_records.h"
#include "core/logging/log.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/hub_credentials.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/config/codex_transport_resolution.h"

namespace drav {

struct AccountsSnapshotDto;

// The vendor lists the daemon advertises that follow from which factories
// are available; start-up and the refresh run compute them the same way.
struct AdvertisedVendorSets {
  // Sorted ordinally, without repeats.
  std::vector<std::string> supported;
  // Those of `supported` whose launches take an ACP permission preset, and
  // those whose launches take a permission mode; in the same order.
  std::vector<std::string> acp_preset;
  std::vector<std::string> permission_mode;
};
AdvertisedVendorSets AdvertisedVendorSetsOf(const RuntimeFactoryList& factories);

// What the callers asked of the next run.
struct CapabilityRefreshFlags {
  bool force = false;
  bool probe_models = false;
  bool discovery = false;
  bool operator==(const CapabilityRefreshFlags&) const = default;
};

// What the refresher reads of the daemon, and whom it wakes.
class ICapabilityRefreshSources {
 public:
  virtual ~ICapabilityRefreshSources() = default;
  // The vendor ids of the factories that are available now.
  virtual std::vector<std::string> AvailableVendors() const = 0;
  // The advertised vendor ids (sorted).
  virtual std::vector<std::string> SupportedVendors() const = 0;
  // Whether the start-up's unattended classification left a vendor
  // undecided; read at the first use (the daemon builds the refresher
  // before start-up classifies).
  virtual bool StartingClassificationPending() const = 0;
  // The Codex transport resolution to start from; read at the first commit
  // (the daemon builds the refresher before start-up commits it).
  virtual CodexTransportResolution StartingResolution() const = 0;
  // The Codex transport's inputs: the settings, the installed version
  // (blocking) and the platform default.
  virtual ExperimentalSettingsRead ReadSettings() const = 0;
  virtual std::optional<std::string> CodexVersion() const = 0;
  virtual bool CodexByDefault() const = 0;
  // Wakes the local status subscribers.
  virtual void Pulse() = 0;
};

// The refresh run; it takes the flags with TakeFlags.
class ICapabilityRefreshRun {
 public:
  virtual ~ICapabilityRefreshRun() = default;
  virtual boost::asio::awaitable<Result<void>> RunAsync(std::string reason) = 0;
};

class CapabilityRefresher {
 public:
  CapabilityRefresher(boost::asio::any_io_executor executor, Shared<ICapabilityRefreshSources> sources,
                      Shared<ICapabilityRefreshRun> run, Logger logger);

  void RefreshAgentDiscovery();
  // Returns at once; the run happens in the background, one at a time.
  void RefreshAdvertisedCapabilities(std::string reason, bool force, bool probe_models, bool discovery);
  void RefreshExperimentalSettings(std::string reason) {
    RefreshAdvertisedCapabilities(std::move(reason), false, false, false);
  }
  // Whether a run is going or wanted.
  bool Busy() const { return single_flight_->Running(); }
  // For the daemon's stop, which the run follows (its probes are killed and
  // awaited within their own grace): waits for the run going, up to
  // kStopWaitLimit, so that no program it started outlives the daemon.
  // Loop-only.
  boost::asio::awaitable<void> AwaitRunEndAsync() const;
  // Past it something in the run is stuck, and the stop goes on without it.
  static constexpr std::chrono::seconds kStopWaitLimit{15};
  // Read and cleared by the run.
  CapabilityRefreshFlags TakeFlags();
  void SetAdvertisementDirty(bool dirty) { advertisement_dirty_.store(dirty, std::memory_order_release); }
  bool AdvertisementDirty() const { return advertisement_dirty_.load(std::memory_order_acquire); }
  void SetClassificationPending(bool pending);
  bool ClassificationPending() const;

  // Asks the next run to probe `vendor`'s model catalog; a request made while
  // a run is past taking them waits for the run after it.
  void RequestModelProbe(std::string vendor, std::string reason);
  // The vendors asked for since the last call, sorted; each is taken once.
  std::vector<std::string> TakeModelProbeRequests();

  // Called by the run only. A new generation only for a changed state.
  CodexTransportResolution CommitCodexResolution();
  std::shared_ptr<const CodexTransportResolution> Committed() const;

  // The accounts' (id, label) pairs, in the snapshot's order.
  void OnAccountsChanged(std::vector<std::pair<std::string, std::string>> accounts);
  std::string CurrentAccountLabel(const std::string& account_id, std::string fallback) const;

 private:
  boost::asio::any_io_executor executor_;
  Shared<ICapabilityRefreshSources> sources_;
  Shared<ICapabilityRefreshRun> run_;
  Logger logger_;
  std::shared_ptr<SingleFlightRefresh> single_flight_;
  std::atomic<int32_t> force_{0};
  std::atomic<int32_t> probe_models_{0};
  std::atomic<int32_t> discovery_{0};
  std::atomic<bool> advertisement_dirty_{false};
  mutable std::atomic<bool> classification_pending_{false};
  mutable std::atomic<bool> classification_seeded_{false};
  std::atomic<std::shared_ptr<const CodexTransportResolution>> committed_;
  std::optional<std::string> last_problem_;
  std::atomic<std::shared_ptr<const std::vector<std::pair<std::string, std::string>>>> labels_;
  ConcurrentStringSet model_probe_requests_;
};

// Sends the configuration's capabilities to the server as they are now.
class ICapabilityAdvertiser {
 public:
  virtual ~ICapabilityAdvertiser() = default;
  virtual boost::asio::awaitable<Result<void>> AdvertiseAsync() = 0;
};

// What the refresh run needs of the start-up steps that live with the daemon
// host, and its send (AdvertiseAsync).
class ICapabilityRefreshSteps : public ICapabilityAdvertiser {
 public:
  struct Classification {
    // The vendors offered for unattended launches, sorted.
    std::vector<std::string> advertised;
    // A vendor could not be decided (its probe failed or missed the limit).
    bool pending = false;
  };
  virtual ~ICapabilityRefreshSteps() = default;
  virtual std::vector<std::string> PrReviewVendors(const RuntimeFactoryList& factories) const = 0;
  // Seeds the reviewer floors, then classifies the available vendors.
  virtual boost::asio::awaitable<Classification> ClassifyUnattendedAsync(const RuntimeFactoryList& factories) = 0;
  // The capability records of the unattended vendors for `codex`, keeping
  // the versions of `previous` where a probe learnt none.
  virtual boost::asio::awaitable<std::vector<UnattendedVendorCapability>> VersionsAsync(
      const RuntimeFactoryList& factories, std::vector<std::string> unattended, CodexTransportResolution codex,
      std::optional<std::vector<UnattendedVendorCapability>> previous) = 0;
  // The account registry's current snapshot; none without one.
  virtual std::shared_ptr<const AccountsSnapshotDto> Accounts() const = 0;
  // Wakes the local status subscribers.
  virtual void Pulse() = 0;
};

// One refresh run at a time, through its refresher: recomputes what the
// daemon advertises into `config` and sends it when it changed (or when
// forced). A failure ends the run; the refresher logs it.
class CapabilityRefreshPass {
 public:
  // `config` outlives the pass; the pass's refresher reads `sources`.
  static std::shared_ptr<CapabilityRefreshPass> Create(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                                       RuntimeFactoryList factories,
                                                       Shared<ICapabilityRefreshSources> sources,
                                                       Shared<ICapabilityRefreshSteps> steps,
                                                       CancelToken shutdown, Logger logger);

  CapabilityRefresher& refresher() { return *refresher_; }
  boost::asio::awaitable<Result<void>> RunAsync(std::string reason);

 private:
  CapabilityRefreshPass(const DaemonConfig& config, RuntimeFactoryList factories,
                        Shared<ICapabilityRefreshSteps> steps, CancelToken shutdown, Logger logger);

  const DaemonConfig& config_;
  RuntimeFactoryList factories_;
  Shared<ICapabilityRefreshSteps> steps_;
  CancelToken shutdown_;
  Logger logger_;
  std::shared_ptr<CapabilityRefresher> refresher_;
};

}  // namespace drav
