#include "daemon/host/startup_vendors.h"

#include <algorithm>

#include "core/async/thread_pool.h"
#include "core/contracts/accounts_snapshot.h"
#include "daemon/lifecycle/daemon_log_messages.h"
#include "daemon/vendors/probing/reviewer_floor_seeding.h"

namespace drav {

void CommitStartupCodexResolution(DaemonConfig& config, const std::function<std::optional<std::string>()>& version) {
  const auto unreadable = [&config](const std::string& problem) {
    config.SetExperimentalSettingsError(problem);
    CodexTransportResolution resolution;
    resolution.generation = 1;
    resolution.inactive_reason = problem;
    return resolution;
  };
  config.codex_resolution = CodexTransportResolution::Read(
      1, [&config] { return config.ReadExperimentalSettings(); }, version, unreadable,
      config.codex_app_server_by_default);
}

boost::asio::awaitable<StartupVendorDecisions> DecideStartupVendorsAsync(DaemonConfig& config,
                                                                         StartupVendorInputs inputs,
                                                                         StartupWatch& watch, const Logger& logger) {
  const RuntimeFactoryList& factories = inputs.factories;
  // The Codex probe and the floor seeding run programs and block.
  co_await RunOnPool([&] {
    CommitStartupCodexResolution(config, inputs.codex_version);
    SeedReviewerFloors(inputs.state_directory, config, inputs.err);
  });

  std::vector<std::string> supported;
  for (const auto& factory : factories) {
    if (factory->IsAvailable()) supported.push_back(factory->Vendor());
  }
  std::sort(supported.begin(), supported.end());
  supported.erase(std::unique(supported.begin(), supported.end()), supported.end());
  config.supported_vendors = supported;
  // The vendors with an ACP permission preset and those advertised with a
  // Claude Code permission mode are chosen by the ACP client and the Claude
  // Code harness, which are not part of this build yet.
  config.acp_preset_vendors.clear();
  config.permission_mode_vendors.clear();
  config.pr_review_vendors = DaemonRunner::AdvertisedPrReviewVendors(factories);

  StartupVendorDecisions decisions;
  watch.Entering("classifying unattended vendors");
  decisions.statuses = co_await RunOnPool([&] { return DaemonRunner::ClassifyUnattendedVendors(factories); });
  config.unattended_vendors = DaemonRunner::AdvertisedUnattendedVendors(decisions.statuses);
  config.startup_unattended_classification_pending =
      std::any_of(decisions.statuses.begin(), decisions.statuses.end(), [](const auto& s) { return s.probe_failed; });
  config.unattended_vendor_baselines =
      DaemonRunner::FingerprintUnattendedVendors(**config.binaries, factories, config.supported_vendors);

  watch.Entering("probing vendor CLI versions");
  const CodexTransportResolution codex = config.codex_resolution;
  auto capabilities = co_await RunOnPool([&] {
    return DaemonRunner::ComputeUnattendedVendorCapabilities(factories, config, codex, config.unattended_vendors);
  });
  config.Advertise(std::move(capabilities), codex);

  // The account registry is read here once the accounts subsystem exists;
  // until then the catalogs are probed without accounts.
  watch.Entering("reading the account registry");

  watch.Entering("probing model catalogs");
  co_await DaemonRunner::ProbeVendorCatalogsAsync(config, factories, inputs.accounts, CancelToken{},
                                                  DaemonRunner::StartupCatalogCeiling(config, logger, inputs.time));
  DaemonRunner::LogVendorModels(logger, config);
  co_return decisions;
}

void LogStartupVendorDecisions(const Logger& logger, const DaemonConfig& config, const RuntimeFactoryList& factories,
                               const StartupVendorDecisions& decisions) {
  if (const auto advertisement = config.Advertisement(); advertisement && advertisement->capabilities) {
    DaemonRunner::LogUnattendedVendorIdentities(logger, *advertisement->capabilities);
  }
  DaemonRunner::LogUnattendedVendorsWithheld(logger, decisions.statuses);
  if (DaemonRunner::ShouldWarnCursorUnavailable(factories)) DaemonRunner::LogCursorUnavailable(logger, config.cursor_path);
  if (config.debug_frames) logger.Log(kLogAcpDebugFramesEnabled);
}

}  // namespace drav
