#include "daemon/host/startup_vendors.h"

#include <algorithm>

#include "core/async/await_all.h"
#include "core/async/thread_pool.h"
#include "core/config/experimental_settings.h"
#include "core/contracts/accounts_snapshot.h"
#include "core/logging/stderr_lines.h"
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

// The vendor sets of the factories available now, with the unattended
// fingerprints; the refresh run recomputes the sets the same way.
void AdoptVendorSets(DaemonConfig& config, const RuntimeFactoryList& factories) {
  AdvertisedVendorSets sets = AdvertisedVendorSetsOf(factories);
  config.live().SetSupportedVendors(std::move(sets.supported));
  config.live().SetAcpPresetVendors(std::move(sets.acp_preset));
  config.live().SetPermissionModeVendors(std::move(sets.permission_mode));
  config.live().SetPrReviewVendors(AdvertisedPrReviewVendors(factories));
  config.vendors.unattended_vendor_baselines =
      FingerprintUnattendedVendors(**config.paths.binaries, factories, config.live().SupportedVendors());
}

}  // namespace

std::optional<std::string> ProbedCodexVersion::InstalledVersion() const {
  return ProbeCliVersion(program_, kAttempts, kAttemptLimit, stopping_);
}

void CommitStartupCodexResolution(DaemonConfig& config, const ICodexVersionSource& version) {
  Commit(config, ReadStartupCodexResolution([&config] { return config.ReadExperimentalSettings(); }, version,
                                            config.vendors.codex_app_server_by_default));
}

boost::asio::awaitable<StartupVendorDecisions> DecideStartupVendorsAsync(DaemonConfig& config,
                                                                         StartupVendorInputs inputs,
                                                                         StartupWatch& watch) {
  AdoptVendorSets(config, inputs.factories);
  // Undecided until the probes answer; a refresh run before then classifies
  // for itself.
  config.vendors.startup_unattended_classification_pending = true;

  StartupVendorDecisions decisions;
  watch.Entering("reading the account registry");
  if (inputs.accounts != nullptr) {
    co_await inputs.accounts->RebuildAsync();
    decisions.accounts = inputs.accounts->Current();
  }
  co_return decisions;
}

namespace {

// The launch checks of the vendors whose programs must show they can host
// them; where one changed a vendor's availability the vendor sets follow.
boost::asio::awaitable<void> CheckLaunchesAsync(DaemonConfig& config, const RuntimeFactoryList& factories,
                                                CancelToken stopping) {
  std::vector<boost::asio::awaitable<bool>> checks;
  for (const auto& factory : factories) checks.push_back(factory->CheckLaunchAsync(stopping));
  const std::vector<bool> changed = co_await AwaitAll(std::move(checks));
  if (stopping.IsCancelled() || std::none_of(changed.begin(), changed.end(), [](bool c) { return c; })) co_return;
  AdoptVendorSets(config, factories);
}

// The launch checks and the reviewer floors, then the classification that
// reads both (Pi's gate compares the installed version with its floor).
boost::asio::awaitable<std::vector<UnattendedVendorStatus>> ClassifyAfterFloorsAsync(DaemonConfig& config,
                                                                                     const StartupProbeInputs& inputs) {
  StderrLineStream stderr_lines;
  std::vector<boost::asio::awaitable<void>> steps;
  steps.push_back(CheckLaunchesAsync(config, inputs.factories, inputs.stopping));
  steps.push_back(
      SeedReviewerFloorsAsync(inputs.state_directory, PlanReviewerFloors(config), stderr_lines, inputs.stopping));
  co_await AwaitAll(std::move(steps));
  if (inputs.stopping.IsCancelled()) co_return std::vector<UnattendedVendorStatus>{};
  co_return co_await RunOnPool([factories = inputs.factories] { return ClassifyUnattendedVendors(factories); });
}

// The CLI versions of the classified vendors, advertised; the registration
// carries them when it is still to come, else an update does.
boost::asio::awaitable<void> AdvertiseVersionsAsync(DaemonConfig& config, const StartupProbeInputs& inputs,
                                                    const std::vector<UnattendedVendorStatus>& statuses,
                                                    const Logger& logger) {
  const CodexTransportResolution codex = config.vendors.codex_resolution;
  auto capabilities =
      co_await RunOnPool([factories = inputs.factories, codex, advertised = config.live().UnattendedVendors()] {
        return ComputeUnattendedVendorCapabilities(factories, codex, advertised);
      });
  if (inputs.stopping.IsCancelled()) co_return;
  LogUnattendedVendorIdentities(logger, capabilities);
  LogUnattendedVendorsWithheld(logger, statuses);
  config.live().Advertise(std::move(capabilities), codex);
}

// The model catalogs, each vendor's and each Codex account's, under the
// start-up's ceiling.
boost::asio::awaitable<void> ProbeCatalogsAsync(DaemonConfig& config, const StartupProbeInputs& inputs,
                                                const Logger& logger) {
  co_await ProbeVendorCatalogsAsync(
      config, inputs.factories, inputs.accounts, inputs.stopping,
      StartupCatalogCeiling(config, logger, inputs.clock,
                            DebugTick("DRAV_DEBUG_STARTUP_CATALOG_CEILING_MS", kStartupCatalogCeiling)));
  if (!inputs.stopping.IsCancelled()) LogVendorModels(logger, config);
}

}  // namespace

boost::asio::awaitable<void> ProbeStartupVendorsAsync(DaemonConfig& config, StartupProbeInputs inputs, Logger logger) {
  // The Codex probe blocks: the pool works on copies and returns what it
  // found; only the loop writes config.
  std::vector<boost::asio::awaitable<void>> first;
  std::optional<StartupCodexRead> codex_read;
  first.push_back([](auto settings, auto version, bool by_default,
                     std::optional<StartupCodexRead>& read) -> boost::asio::awaitable<void> {
    read = co_await RunOnPool([&] { return ReadStartupCodexResolution(settings, *version, by_default); });
  }(ExperimentalSettingsReader(config), inputs.codex_version, config.vendors.codex_app_server_by_default, codex_read));
  std::vector<UnattendedVendorStatus> statuses;
  first.push_back([](boost::asio::awaitable<std::vector<UnattendedVendorStatus>> classify,
                     std::vector<UnattendedVendorStatus>& out) -> boost::asio::awaitable<void> {
    out = co_await std::move(classify);
  }(ClassifyAfterFloorsAsync(config, inputs), statuses));
  co_await AwaitAll(std::move(first));
  if (inputs.stopping.IsCancelled()) co_return;
  Commit(config, std::move(*codex_read));
  config.live().SetUnattendedVendors(AdvertisedUnattendedVendors(statuses));
  config.vendors.startup_unattended_classification_pending =
      std::any_of(statuses.begin(), statuses.end(), [](const auto& s) { return s.probe_failed; });

  // The catalogs after the Codex transport is known: its catalog reads the
  // version the transport probed.
  std::vector<boost::asio::awaitable<void>> second;
  second.push_back(AdvertiseVersionsAsync(config, inputs, statuses, logger));
  second.push_back(ProbeCatalogsAsync(config, inputs, logger));
  co_await AwaitAll(std::move(second));
  if (inputs.stopping.IsCancelled()) co_return;
  // A registration not yet begun reads all this itself; one begun may have
  // gone without it. A send that fails leaves it to the next registration.
  if (*inputs.connecting) (void)co_await inputs.advertiser.AdvertiseAsync();
  logger.Log(kLogStartupPhase, "vendors probed");
}

void LogStartupVendorDecisions(const Logger& logger, const DaemonConfig& config, const RuntimeFactoryList& factories) {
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
