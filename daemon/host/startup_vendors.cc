#include "daemon/host/startup_vendors.h"

#include <algorithm>

#include "core/async/thread_pool.h"
#include "core/config/experimental_settings.h"
#include "core/contracts/accounts_snapshot.h"
#include "daemon/accounts/accounts_publisher.h"
#include "daemon/config/capability_refresh_request.h"
#include "daemon/host/debug_tick.h"
#include "daemon/host/headless_prompt_answers.h"
#include "daemon/host/vendor_catalog_startup.h"
#include "daemon/lifecycle/daemon_log_messages.h"
#include "daemon/orchestrator/reports/capability_refresh.h"
#include "daemon/vendors/probing/cli_version_probe.h"
#include "daemon/vendors/probing/reviewer_floor_seeding.h"

namespace drav {

namespace {

// What the start-up Codex step found; the loop writes it into the
// configuration.
struct StartupCodexRead {
  CodexTransportResolution resolution;
  std::optional<std::string> settings_problem;
};

StartupCodexRead ReadStartupCodexResolution(const std::function<ExperimentalSettingsRead()>& settings,
                                            const ICodexVersionSource& version, bool by_default) {
  StartupCodexRead read;
  const auto unreadable = [&read](const std::string& problem) {
    read.settings_problem = problem;
    CodexTransportResolution resolution;
    resolution.generation = 1;
    resolution.inactive_reason = problem;
    return resolution;
  };
  read.resolution = CodexTransportResolution::Read(
      1, settings, [&version] { return version.InstalledVersion(); }, unreadable, by_default);
  return read;
}

void Commit(DaemonConfig& config, StartupCodexRead read) {
  if (read.settings_problem) config.live().SetExperimentalSettingsError(std::move(read.settings_problem));
  config.vendors.codex_resolution = std::move(read.resolution);
}

// DaemonConfig::ReadExperimentalSettings over copies of what it reads.
std::function<ExperimentalSettingsRead()> ExperimentalSettingsReader(const DaemonConfig& config) {
  if (!config.start.profiles.has_value() || !config.paths.config_root.has_value() ||
      config.start.profiles->Name().empty()) {
    return [] { return ExperimentalSettingsRead::Empty(); };
  }
  return [root = *config.paths.config_root, profile = config.start.profiles->Name()] {
    return ExperimentalSettingsStore(root).Load(profile);
  };
}

}  // namespace

std::optional<std::string> ProbedCodexVersion::InstalledVersion() const {
  return ProbeCliVersion(program_, kAttempts, kAttemptLimit);
}

void CommitStartupCodexResolution(DaemonConfig& config, const ICodexVersionSource& version) {
  Commit(config, ReadStartupCodexResolution([&config] { return config.ReadExperimentalSettings(); }, version,
                                            config.vendors.codex_app_server_by_default));
}

boost::asio::awaitable<StartupVendorDecisions> DecideStartupVendorsAsync(DaemonConfig& config,
                                                                         StartupVendorInputs inputs,
                                                                         StartupWatch& watch, const Logger& logger) {
  const RuntimeFactoryList& factories = inputs.factories;
  // The Codex probe and the floor seeding run programs and block: the pool
  // works on copies and returns what it found; only the loop writes config.
  StartupCodexRead codex_read =
      co_await RunOnPool([settings = ExperimentalSettingsReader(config), version = inputs.codex_version,
                          by_default = config.vendors.codex_app_server_by_default, floors = PlanReviewerFloors(config),
                          state_directory = inputs.state_directory, &err = inputs.err] {
        StartupCodexRead read = ReadStartupCodexResolution(settings, *version, by_default);
        SeedReviewerFloors(state_directory, floors, err);
        return read;
      });
  Commit(config, std::move(codex_read));

  // The refresh run recomputes these lists the same way.
  AdvertisedVendorSets sets = AdvertisedVendorSetsOf(factories);
  config.live().SetSupportedVendors(std::move(sets.supported));
  config.live().SetAcpPresetVendors(std::move(sets.acp_preset));
  config.live().SetPermissionModeVendors(std::move(sets.permission_mode));
  config.live().SetPrReviewVendors(AdvertisedPrReviewVendors(factories));

  StartupVendorDecisions decisions;
  watch.Entering("classifying unattended vendors");
  decisions.statuses = co_await RunOnPool([factories] { return ClassifyUnattendedVendors(factories); });
  config.live().SetUnattendedVendors(AdvertisedUnattendedVendors(decisions.statuses));
  config.vendors.startup_unattended_classification_pending =
      std::any_of(decisions.statuses.begin(), decisions.statuses.end(), [](const auto& s) { return s.probe_failed; });
  config.vendors.unattended_vendor_baselines =
      FingerprintUnattendedVendors(**config.paths.binaries, factories, config.live().SupportedVendors());

  watch.Entering("probing vendor CLI versions");
  const CodexTransportResolution codex = config.vendors.codex_resolution;
  auto capabilities = co_await RunOnPool([factories, codex, advertised = config.live().UnattendedVendors()] {
    return ComputeUnattendedVendorCapabilities(factories, codex, advertised);
  });
  config.live().Advertise(std::move(capabilities), codex);

  watch.Entering("reading the account registry");
  if (inputs.accounts != nullptr) {
    co_await inputs.accounts->RebuildAsync();
    decisions.accounts = inputs.accounts->Current();
  }
  co_return decisions;
}

boost::asio::awaitable<void> ProbeStartupCatalogsAsync(DaemonConfig& config, StartupCatalogInputs inputs,
                                                       Logger logger) {
  co_await ProbeVendorCatalogsAsync(
      config, inputs.factories, inputs.accounts, inputs.stopping,
      StartupCatalogCeiling(config, logger, inputs.clock,
                            DebugTick("DRAV_DEBUG_STARTUP_CATALOG_CEILING_MS", kStartupCatalogCeiling)));
  if (inputs.stopping.IsCancelled()) co_return;
  LogVendorModels(logger, config);
  // A registration not yet begun reads the catalogs itself; one begun may
  // have gone without them.
  if (*inputs.connecting) inputs.refresh.RequestRefresh("the start-up model catalogs answered", true);
}

void LogStartupVendorDecisions(const Logger& logger, const DaemonConfig& config, const RuntimeFactoryList& factories,
                               const StartupVendorDecisions& decisions) {
  if (const auto advertisement = config.live().Advertisement(); advertisement && advertisement->capabilities) {
    LogUnattendedVendorIdentities(logger, *advertisement->capabilities);
  }
  LogUnattendedVendorsWithheld(logger, decisions.statuses);
  if (ShouldWarnCursorUnavailable(factories)) LogCursorUnavailable(logger, config.programs.cursor_path);
  if (config.acp.debug_frames) logger.Log(kLogAcpDebugFramesEnabled);
}

boost::asio::awaitable<void> CheckStartupHeadlessVendorsAsync(HeadlessPromptAnswers& prompts,
                                                              std::shared_ptr<const bool> connecting,
                                                              ICapabilityRefreshRequest& refresh,
                                                              CancelToken stopping) {
  const bool changed = co_await prompts.CheckVendorsAsync(stopping);
  if (changed && *connecting && !stopping.IsCancelled()) {
    refresh.RequestRefresh("the headless vendors were checked", true);
  }
}

}  // namespace drav
