#pragma once

// Keeping the advertised capabilities current: the discovery check, the
// single-flight refresh and the flags its run takes, the commitment of the
// Codex transport resolution, and the account-label cache the status rows
// read. The run itself (recomputing the vendor sets and sending the update)
// is given to it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/logging/log.h"
#include "daemon/hub/hub_credentials.h"
#include "daemon/vendors/codex/codex_transport_resolution.h"

namespace drav {

// What the callers asked of the next run.
struct CapabilityRefreshFlags {
  bool force = false;
  bool probe_models = false;
  bool discovery = false;
  bool operator==(const CapabilityRefreshFlags&) const = default;
};

class CapabilityRefresher {
 public:
  struct Options {
    // The vendor ids of the factories that are available now.
    std::function<std::vector<std::string>()> available_vendors;
    // The advertised vendor ids (sorted).
    std::function<std::vector<std::string>()> supported_vendors;
    // The run; it takes the flags with TakeFlags. Required.
    std::function<boost::asio::awaitable<Result<void>>(std::string reason)> run;
    std::function<void()> pulse;
    bool classification_pending = false;
    // The Codex transport: the settings reader, the version probe and the
    // platform default; the committed resolution to start from.
    CodexTransportResolution::SettingsReader settings;
    CodexTransportResolution::VersionProvider codex_version;
    bool codex_by_default = false;
    CodexTransportResolution committed;
  };

  CapabilityRefresher(boost::asio::any_io_executor executor, Options options, Logger logger);

  void RefreshAgentDiscovery();
  // Returns at once; the run happens in the background, one at a time.
  void RefreshAdvertisedCapabilities(std::string reason, bool force, bool probe_models, bool discovery);
  void RefreshExperimentalSettings(std::string reason) {
    RefreshAdvertisedCapabilities(std::move(reason), false, false, false);
  }
  // Read and cleared by the run.
  CapabilityRefreshFlags TakeFlags();
  void SetAdvertisementDirty(bool dirty) { advertisement_dirty_.store(dirty, std::memory_order_release); }
  bool AdvertisementDirty() const { return advertisement_dirty_.load(std::memory_order_acquire); }
  void SetClassificationPending(bool pending) { classification_pending_.store(pending, std::memory_order_release); }

  // Called by the run only. A new generation only for a changed state.
  CodexTransportResolution CommitCodexResolution();
  std::shared_ptr<const CodexTransportResolution> Committed() const { return committed_.load(); }

  // The accounts' (id, label) pairs, in the snapshot's order.
  void OnAccountsChanged(std::vector<std::pair<std::string, std::string>> accounts);
  std::string CurrentAccountLabel(const std::string& account_id, std::string fallback) const;

 private:
  boost::asio::any_io_executor executor_;
  Options options_;
  Logger logger_;
  std::shared_ptr<SingleFlightRefresh> single_flight_;
  std::atomic<int32_t> force_{0};
  std::atomic<int32_t> probe_models_{0};
  std::atomic<int32_t> discovery_{0};
  std::atomic<bool> advertisement_dirty_{false};
  std::atomic<bool> classification_pending_{false};
  std::atomic<std::shared_ptr<const CodexTransportResolution>> committed_;
  std::optional<std::string> last_problem_;
  std::atomic<std::shared_ptr<const std::vector<std::pair<std::string, std::string>>>> labels_;
};

}  // namespace drav
