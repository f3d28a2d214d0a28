#include "daemon/host/capability_refresh_binding.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "core/async/thread_pool.h"
#include "daemon/host/unattended_vendors.h"
#include "daemon/vendors/probing/cli_version_probe.h"
#include "daemon/vendors/probing/reviewer_floor_seeding.h"

namespace drav {

namespace asio = boost::asio;

namespace {

asio::awaitable<CapabilityRefreshPorts::Classification> ClassifyAsync(ReviewerFloorPlan plan,
                                                                      std::string state_directory,
                                                                      RuntimeFactoryList factories) {
  co_return co_await RunOnPool([plan = std::move(plan), state_directory = std::move(state_directory),
                                factories = std::move(factories)] {
    SeedReviewerFloors(state_directory, plan, std::cerr);
    const std::vector<UnattendedVendorStatus> statuses = ClassifyUnattendedVendors(factories);
    return CapabilityRefreshPorts::Classification{
        .advertised = AdvertisedUnattendedVendors(statuses),
        .pending = std::any_of(statuses.begin(), statuses.end(), [](const auto& s) { return s.probe_failed; })};
  });
}

asio::awaitable<std::vector<UnattendedVendorCapability>> VersionsAsync(
    RuntimeFactoryList factories, std::vector<std::string> unattended, CodexTransportResolution codex,
    std::optional<std::vector<UnattendedVendorCapability>> previous) {
  std::vector<UnattendedVendorCapability> fresh = co_await RunOnPool(
      [factories = std::move(factories), codex, unattended = std::move(unattended)] {
        return ComputeUnattendedVendorCapabilities(factories, codex, unattended);
      });
  co_return RetainAdvertisedVersions(previous, std::move(fresh), codex);
}

}  // namespace

void CapabilityRefreshRequests::Refresh(std::string reason, bool force, bool probe_all, bool rediscover) const {
  if (auto pass = pass_.lock()) pass->refresher().RefreshAdvertisedCapabilities(std::move(reason), force, probe_all, rediscover);
}

CapabilityRefreshPorts StartupCapabilityPorts(const DaemonConfig& config, std::string state_directory) {
  CapabilityRefreshPorts ports;
  ports.pr_review_vendors = [](const RuntimeFactoryList& factories) { return AdvertisedPrReviewVendors(factories); };
  // The plan reads the configuration here, on the loop; the seeding runs on
  // the pool with it.
  ports.classify_unattended = [&config, state_directory = std::move(state_directory)](
                                  const RuntimeFactoryList& factories) {
    return ClassifyAsync(PlanReviewerFloors(config), state_directory, factories);
  };
  ports.versions = [](const RuntimeFactoryList& factories, std::vector<std::string> unattended,
                      CodexTransportResolution codex, std::optional<std::vector<UnattendedVendorCapability>> previous) {
    return VersionsAsync(factories, std::move(unattended), std::move(codex), std::move(previous));
  };
  // No account registry yet: the catalogs are probed without accounts, as
  // at start-up.
  ports.accounts = [] { return std::shared_ptr<const AccountsSnapshotDto>(); };
  return ports;
}

std::shared_ptr<CapabilityRefreshPass> BindCapabilityRefresh(asio::any_io_executor executor, DaemonConfig& config,
                                                             CapabilityRefreshBindingInputs inputs, Logger logger) {
  CapabilityRefreshPorts ports = StartupCapabilityPorts(config, inputs.state_directory);
  ports.advertise = [weak = inputs.connection]() -> asio::awaitable<Result<void>> {
    auto connection = weak.lock();
    if (!connection) co_return Error::Cancelled("the server connection is gone");
    co_return co_await connection->registration().AdvertiseCapabilitiesAsync();
  };
  ports.pulse = [notifier = inputs.notifier] { notifier->Pulse(); };

  CapabilityRefresher::Options options;
  options.available_vendors = [factories = inputs.factories] { return AdvertisedVendorSetsOf(factories).supported; };
  options.supported_vendors = [&config] { return config.supported_vendors; };
  options.pulse = ports.pulse;
  options.starting_classification_pending = [&config] { return config.startup_unattended_classification_pending; };
  options.settings = [&config] { return config.ReadExperimentalSettings(); };
  options.codex_version = [program = config.codex_path] {
    return ProbeCliVersion(program, 3, std::chrono::milliseconds(10000));
  };
  options.codex_by_default = config.codex_app_server_by_default;
  options.starting_resolution = [&config] { return config.codex_resolution; };
  return CapabilityRefreshPass::Create(std::move(executor), config, std::move(inputs.factories), std::move(options),
                                       std::move(ports), std::move(inputs.shutdown), std::move(logger));
}

}  // namespace drav
