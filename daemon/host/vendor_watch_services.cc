#include "daemon/host/vendor_watch_services.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/log.h"
#include "daemon/host/debug_tick.h"

namespace drav {
namespace {

// The configuration's advertisement, as the watcher reads it.
class ConfiguredAdvertisement final : public IAdvertisedVendors {
 public:
  explicit ConfiguredAdvertisement(const DaemonConfig& config) : config_(config) {}

  std::vector<std::string> SupportedVendors() const override { return config_.live().SupportedVendors(); }
  std::vector<std::string> UnattendedVendors() const override { return config_.live().UnattendedVendors(); }
  std::vector<std::string> CatalogVendors() const override {
    std::vector<std::string> vendors;
    if (const auto& models = config_.live().VendorModels()) {
      for (const auto& [vendor, catalog] : *models) vendors.push_back(vendor);
    }
    return vendors;
  }
  std::optional<std::vector<CatalogPathStat>> CatalogBaseline(const std::string& key) const override {
    const auto& baselines = config_.live().CatalogBaselines();
    if (!baselines) return std::nullopt;
    auto found = baselines->find(key);
    if (found == baselines->end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::string> LateCatalogKeys() const override { return config_.live().LateCatalogKeys().Snapshot(); }
  std::map<std::string, std::optional<CliBinaryStat>> StartupProgramStats() const override {
    return config_.vendors.unattended_vendor_baselines.value_or(std::map<std::string, std::optional<CliBinaryStat>>{});
  }

 private:
  const DaemonConfig& config_;
};

class VendorCliWatchService final : public BackgroundService {
 public:
  VendorCliWatchService(boost::asio::any_io_executor executor, std::shared_ptr<ConfiguredAdvertisement> advertised,
                        std::shared_ptr<VendorCliWatcher> watcher)
      : BackgroundService(std::move(executor)), advertised_(std::move(advertised)), watcher_(std::move(watcher)) {}
  std::string_view Name() const override { return "VendorCliWatcher"; }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override { co_await watcher_->RunAsync(stopping); }

 private:
  std::shared_ptr<ConfiguredAdvertisement> advertised_;
  std::shared_ptr<VendorCliWatcher> watcher_;
};

constexpr LogMessage kLogDiscoveryFailed{1733412207, LogLevel::kDebug, "LogDiscoveryFailed",
                                         "Agent discovery refresh failed"};

// Every period: the login shell's PATH, then which vendor programs are
// installed.
class AgentDiscoveryService final : public BackgroundService {
 public:
  AgentDiscoveryService(boost::asio::any_io_executor executor, Shared<AgentPathEnvironment> agent_path,
                        std::shared_ptr<CapabilityRefreshRequests> refreshes, std::chrono::nanoseconds period)
      : BackgroundService(std::move(executor)),
        agent_path_(std::move(agent_path)),
        refreshes_(std::move(refreshes)),
        period_(period),
        logger_(LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentDiscoveryRefresh")) {}
  std::string_view Name() const override { return "AgentDiscoveryRefresh"; }

  static constexpr std::chrono::seconds kPeriod{60};

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override {
    while (co_await SystemClock().Wait(period_, stopping)) {
      try {
        co_await agent_path_->RefreshAsync(stopping);
        refreshes_->RefreshAgentDiscovery();
      } catch (const std::exception& failure) {
        if (logger_.IsEnabled(kLogDiscoveryFailed.level)) {
          // The failure goes on the line after the message.
          logger_.LogText(kLogDiscoveryFailed.level, kLogDiscoveryFailed.event_id,
                          std::string(kLogDiscoveryFailed.text_template) + "\n" + EscapeLogText(failure.what()));
        }
      }
    }
  }

 private:
  Shared<AgentPathEnvironment> agent_path_;
  std::shared_ptr<CapabilityRefreshRequests> refreshes_;
  std::chrono::nanoseconds period_;
  Logger logger_;
};

}  // namespace

VendorWatch BuildVendorWatch(boost::asio::any_io_executor executor, const DaemonConfig& config,
                             const RuntimeFactoryList& factories, std::shared_ptr<CapabilityRefreshRequests> refreshes,
                             Shared<AgentPathEnvironment> agent_path) {
  auto advertised = std::make_shared<ConfiguredAdvertisement>(config);
  auto watcher =
      std::make_shared<VendorCliWatcher>(*advertised, factories, **config.paths.binaries, *refreshes, SystemClock(),
                                         LoggerFactory::Instance().CreateLogger("drav.Orchestrator.VendorCliWatcher"),
                                         DebugTick("DRAV_DEBUG_VENDOR_WATCH_TICK_MS", VendorCliWatcher::kTickPeriod));
  Shared<IHostedService> watcher_service = MakeShared<VendorCliWatchService>(executor, advertised, watcher);
  Shared<IHostedService> discovery_service = MakeShared<AgentDiscoveryService>(
      executor, std::move(agent_path), std::move(refreshes),
      DebugTick("DRAV_DEBUG_AGENT_DISCOVERY_TICK_MS", AgentDiscoveryService::kPeriod));
  return VendorWatch{.watcher = std::move(watcher),
                     .watcher_service = std::move(watcher_service),
                     .discovery_service = std::move(discovery_service)};
}

}  // namespace drav
