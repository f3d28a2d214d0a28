#include "daemon/host/capability_refresh_binding.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "core/async/thread_pool.h"
#include "core/logging/stderr_lines.h"
#include "daemon/host/startup_vendors.h"
#include "daemon/host/unattended_vendors.h"
#include "daemon/vendors/probing/reviewer_floor_seeding.h"

namespace drav {

namespace asio = boost::asio;

DaemonCapabilityRefreshSteps::DaemonCapabilityRefreshSteps(const DaemonConfig& config, RuntimeFactoryList factories,
                                                           std::string state_directory,
                                                           std::weak_ptr<ServerConnection> connection,
                                                           DaemonStatusNotifier& notifier,
                                                           const IAccountsSnapshotSource& accounts,
                                                           CancelToken shutdown)
    : config_(config),
      factories_(std::move(factories)),
      state_directory_(std::move(state_directory)),
      advertiser_(std::move(connection)),
      notifier_(notifier),
      accounts_(accounts),
      shutdown_(std::move(shutdown)) {}

std::vector<std::string> DaemonCapabilityRefreshSteps::AvailableVendors() const {
  return AdvertisedVendorSetsOf(factories_).supported;
}

// The path is read at each refresh: a configuration change takes effect.
std::optional<std::string> DaemonCapabilityRefreshSteps::CodexVersion() const {
  return ProbedCodexVersion(config_.programs.codex_path, ProbedCodexVersion::kAttemptLimit, shutdown_)
      .InstalledVersion();
}

std::vector<std::string> DaemonCapabilityRefreshSteps::PrReviewVendors(const RuntimeFactoryList& factories) const {
  return AdvertisedPrReviewVendors(factories);
}

asio::awaitable<ICapabilityRefreshSteps::Classification> DaemonCapabilityRefreshSteps::ClassifyUnattendedAsync(
    const RuntimeFactoryList& factories) {
  // The floors first, their probes on ProcessRunner under the daemon's
  // stop; then the classification, whose gates ask the programs for their
  // versions blocking, on the pool.
  StderrLineStream stderr_lines;
  co_await SeedReviewerFloorsAsync(state_directory_, PlanReviewerFloors(config_), stderr_lines, shutdown_);
  co_return co_await RunOnPool([factories] {
    const std::vector<UnattendedVendorStatus> statuses = ClassifyUnattendedVendors(factories);
    return Classification{
        .advertised = AdvertisedUnattendedVendors(statuses),
        .pending = std::any_of(statuses.begin(), statuses.end(), [](const auto& s) { return s.probe_failed; })};
  });
}

asio::awaitable<std::vector<UnattendedVendorCapability>> DaemonCapabilityRefreshSteps::VersionsAsync(
    const RuntimeFactoryList& factories, std::vector<std::string> unattended, CodexTransportResolution codex,
    std::optional<std::vector<UnattendedVendorCapability>> previous) {
  std::vector<UnattendedVendorCapability> fresh =
      co_await ComputeUnattendedVendorCapabilitiesAsync(factories, codex, std::move(unattended), shutdown_);
  co_return RetainAdvertisedVersions(previous, std::move(fresh), codex);
}

asio::awaitable<Result<void>> DaemonCapabilityRefreshSteps::AdvertiseAsync() {
  co_return co_await advertiser_.AdvertiseAsync();
}

asio::awaitable<Result<void>> ConnectionCapabilityAdvertiser::AdvertiseAsync() {
  auto connection = connection_.lock();
  if (!connection) co_return Error::Cancelled("the server connection is gone");
  co_return co_await connection->registration().AdvertiseCapabilitiesAsync();
}

void CapabilityRefreshRequests::Refresh(std::string reason, bool force, bool probe_all, bool rediscover) {
  Ask(CapabilityRefreshAsk{.kind = CapabilityRefreshAsk::Kind::kRefresh,
                           .text = std::move(reason),
                           .force = force,
                           .probe_all = probe_all,
                           .rediscover = rediscover});
}

void CapabilityRefreshRequests::RefreshAgentDiscovery() {
  Ask(CapabilityRefreshAsk{.kind = CapabilityRefreshAsk::Kind::kDiscovery});
}

void CapabilityRefreshRequests::ProbeAgain(const std::string& vendor) {
  Ask(CapabilityRefreshAsk{.kind = CapabilityRefreshAsk::Kind::kModelProbe, .text = vendor});
}

void CapabilityRefreshRequests::Ask(CapabilityRefreshAsk ask) {
  asks_.push_back(std::move(ask));
  waiting_.Set();
}

asio::awaitable<std::vector<CapabilityRefreshAsk>> CapabilityRefreshRequests::TakeAsync(CancelToken cancel) {
  while (asks_.empty()) {
    if (!co_await waiting_.Wait(cancel)) co_return std::vector<CapabilityRefreshAsk>{};
    waiting_.Reset();
  }
  waiting_.Reset();
  co_return std::exchange(asks_, {});
}

asio::awaitable<void> CapabilityRefreshForwarding::RunAsync(CancelToken stopping) {
  while (!stopping.IsCancelled()) {
    for (CapabilityRefreshAsk& ask : co_await requests_->TakeAsync(stopping)) {
      CapabilityRefresher& refresher = pass_->refresher();
      switch (ask.kind) {
        case CapabilityRefreshAsk::Kind::kRefresh:
          refresher.RefreshAdvertisedCapabilities(std::move(ask.text), ask.force, ask.probe_all, ask.rediscover);
          break;
        case CapabilityRefreshAsk::Kind::kDiscovery:
          refresher.RefreshAgentDiscovery();
          break;
        case CapabilityRefreshAsk::Kind::kModelProbe:
          refresher.RequestModelProbe(ask.text, "a skipped " + ask.text + " model list probe");
          break;
      }
    }
  }
}

asio::awaitable<void> CapabilityRefreshForwarding::StopAsync() {
  co_await BackgroundService::StopAsync();
  co_await pass_->refresher().AwaitRunEndAsync();
}

std::shared_ptr<CapabilityRefreshPass> BindCapabilityRefresh(asio::any_io_executor executor, const DaemonConfig& config,
                                                             CapabilityRefreshBindingInputs inputs,
                                                             DaemonStatusNotifier& notifier,
                                                             const IAccountsSnapshotSource& accounts, Logger logger) {
  auto steps = MakeShared<DaemonCapabilityRefreshSteps>(config, inputs.factories, inputs.state_directory,
                                                        inputs.connection, notifier, accounts, inputs.shutdown);
  return CapabilityRefreshPass::Create(std::move(executor), config, std::move(inputs.factories), steps, steps,
                                       std::move(inputs.shutdown), std::move(logger));
}

}  // namespace drav
