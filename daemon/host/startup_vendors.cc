#include "daemon/host/startup_vendors.h"

#include <algorithm>
#include <map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/async/await_all.h"
#include "core/async/event.h"
#include "core/async/thread_pool.h"
#include "core/config/experimental_settings.h"
#include "core/contracts/accounts_snapshot.h"
#include "core/logging/stderr_lines.h"
#include "daemon/accounts/accounts_publisher.h"
#include "daemon/config/capability_refresh_request.h"
#include "daemon/host/debug_tick.h"
#include "daemon/host/headless_prompt_answers.h"
#include "daemon/host/startup_advertisement.h"
#include "daemon/host/vendor_catalog_startup.h"
#include "daemon/lifecycle/daemon_log_messages.h"
#include "daemon/orchestrator/reports/capability_refresh.h"
#include "daemon/vendors/probing/cli_version_probe.h"
#include "daemon/vendors/probing/reviewer_floor_seeding.h"
#include "daemon/vendors/probing/startup_reviewer_floors.h"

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
  return ProbeCliVersion(program_, kAttempts, attempt_limit_, stopping_);
}

std::chrono::milliseconds StartupVersionAttemptLimit() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      DebugTick("DRAV_DEBUG_STARTUP_VERSION_ATTEMPT_MS", kVendorVersionAttemptLimit));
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

// The reviewer floors, then the word to the launches that wait for them,
// whether or not each vendor answered.
boost::asio::awaitable<void> SeedFloorsAsync(const DaemonConfig& config, const StartupProbeInputs& inputs,
                                             std::ostream& err) {
  try {
    co_await SeedReviewerFloorsAsync(inputs.state_directory, PlanReviewerFloors(config), err, inputs.stopping);
  } catch (...) {
    inputs.reviewer_floors.Seeded();
    throw;
  }
  inputs.reviewer_floors.Seeded();
}

// The launch checks and the reviewer floors, then the classification that
// reads both (Pi's gate compares the installed version with its floor).
boost::asio::awaitable<std::vector<UnattendedVendorStatus>> ClassifyAfterFloorsAsync(DaemonConfig& config,
                                                                                     const StartupProbeInputs& inputs) {
  StderrLineStream stderr_lines;
  std::vector<boost::asio::awaitable<void>> steps;
  steps.push_back(CheckLaunchesAsync(config, inputs.factories, inputs.stopping));
  steps.push_back(SeedFloorsAsync(config, inputs, stderr_lines));
  co_await AwaitAll(std::move(steps));
  if (inputs.stopping.IsCancelled()) co_return std::vector<UnattendedVendorStatus>{};
  co_return co_await RunOnPool([factories = inputs.factories] { return ClassifyUnattendedVendors(factories); });
}

// The unattended records found so far, advertised as each vendor's probe
// answers; loop-only.
class StartupUnattendedRecords {
 public:
  StartupUnattendedRecords(DaemonConfig& config, StartupAdvertisement& advertisement, const Logger& logger)
      : config_(config), advertisement_(advertisement), logger_(logger) {}

  void Add(UnattendedVendorCapability capability) {
    LogUnattendedVendorIdentities(logger_, {capability});
    const std::string vendor = capability.vendor;
    records_.insert_or_assign(vendor, std::move(capability));
    Publish();
  }

  // Once every probe answered: the list, empty when no vendor is offered,
  // with the committed Codex transport (a record added before the commit
  // carried the one before it).
  void Publish() {
    std::vector<UnattendedVendorCapability> sorted;
    for (const auto& [id, record] : records_) sorted.push_back(record);
    UnattendedAdvertisement next{std::move(sorted), config_.vendors.codex_resolution};
    if (const auto current = config_.live().Advertisement(); current && *current == next) return;
    config_.live().Advertise(std::move(*next.capabilities), std::move(next.codex));
    advertisement_.Changed();
  }

 private:
  DaemonConfig& config_;
  StartupAdvertisement& advertisement_;
  const Logger& logger_;
  std::map<std::string, UnattendedVendorCapability> records_;
};

// What the start-up's own steps have done, for the steps that read them.
struct StartupProbeProgress {
  // Set once the Codex transport resolution is committed.
  Event codex_committed;
  StartupUnattendedRecords records;
};

// One classified vendor's CLI version, under its own deadline, then its
// record; a vendor whose record reads the Codex transport waits for it.
boost::asio::awaitable<void> AdvertiseVersionAsync(const DaemonConfig& config, const StartupProbeInputs& inputs,
                                                   std::string vendor, StartupProbeProgress& progress) {
  if (UnattendedRecordReadsCodexTransport(vendor) && !co_await progress.codex_committed.Wait(inputs.stopping)) {
    co_return;
  }
  const CodexTransportResolution codex = config.vendors.codex_resolution;
  std::optional<std::string> version;
  if (std::optional<std::string> program = UnattendedVersionProgram(inputs.factories, vendor, codex)) {
    // Measured on the system clock, as the refresh run's probes are: a
    // child's time-out is real time.
    version = co_await ProbeUnattendedVersionAsync(std::move(*program), StartupVersionAttemptLimit(),
                                                   std::max(kVendorProbeBatchLimit, 3 * StartupVersionAttemptLimit()),
                                                   SystemClock(), inputs.stopping);
  }
  if (inputs.stopping.IsCancelled()) co_return;
  // A gated vendor's record asks whether it may review unattended, which
  // asks its program for its version: on the pool, never on the loop.
  std::optional<UnattendedVendorCapability> record =
      co_await RunOnPool([factories = inputs.factories, vendor, codex = config.vendors.codex_resolution,
                          version = std::move(version)]() mutable {
        return UnattendedVendorCapabilityOf(factories, vendor, codex, std::move(version));
      });
  if (inputs.stopping.IsCancelled()) co_return;
  if (record) progress.records.Add(std::move(*record));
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

// The Codex transport first: the pool works on copies and returns what it
// found; only the loop writes config.
boost::asio::awaitable<void> ResolveCodexTransportAsync(DaemonConfig& config, const StartupProbeInputs& inputs,
                                                        StartupProbeProgress& progress) {
  auto settings = ExperimentalSettingsReader(config);
  const std::shared_ptr<const ICodexVersionSource> version = inputs.codex_version;
  const bool by_default = config.vendors.codex_app_server_by_default;
  StartupCodexRead read =
      co_await RunOnPool([&] { return ReadStartupCodexResolution(settings, *version, by_default); });
  if (inputs.stopping.IsCancelled()) co_return;
  Commit(config, std::move(read));
  progress.codex_committed.Set();
}

// The classification, then each advertised vendor's version as it answers
// and, once the Codex transport is known too (its catalog reads the version
// the transport probed), the model catalogs.
boost::asio::awaitable<void> ClassifyAndProbeAsync(DaemonConfig& config, const StartupProbeInputs& inputs,
                                                   const Logger& logger, StartupProbeProgress& progress,
                                                   StartupAdvertisement& advertisement) {
  const std::vector<UnattendedVendorStatus> statuses = co_await ClassifyAfterFloorsAsync(config, inputs);
  if (inputs.stopping.IsCancelled()) co_return;
  config.live().SetUnattendedVendors(AdvertisedUnattendedVendors(statuses));
  config.vendors.startup_unattended_classification_pending =
      std::any_of(statuses.begin(), statuses.end(), [](const auto& s) { return s.probe_failed; });
  LogUnattendedVendorsWithheld(logger, statuses);

  std::vector<boost::asio::awaitable<void>> probes;
  for (const std::string& vendor : config.live().UnattendedVendors()) {
    probes.push_back(AdvertiseVersionAsync(config, inputs, vendor, progress));
  }
  probes.push_back([](DaemonConfig& config, const StartupProbeInputs& inputs, const Logger& logger,
                      StartupProbeProgress& progress,
                      StartupAdvertisement& advertisement) -> boost::asio::awaitable<void> {
    if (!co_await progress.codex_committed.Wait(inputs.stopping)) co_return;
    co_await ProbeCatalogsAsync(config, inputs, logger);
    if (!inputs.stopping.IsCancelled()) advertisement.Changed();
  }(config, inputs, logger, progress, advertisement));
  co_await AwaitAll(std::move(probes));
}

boost::asio::awaitable<void> ProbeAllAsync(DaemonConfig& config, const StartupProbeInputs& inputs, const Logger& logger,
                                           StartupAdvertisement& advertisement) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  StartupProbeProgress progress{.codex_committed = Event(executor),
                                .records = StartupUnattendedRecords(config, advertisement, logger)};
  std::vector<boost::asio::awaitable<void>> steps;
  steps.push_back(ResolveCodexTransportAsync(config, inputs, progress));
  steps.push_back(ClassifyAndProbeAsync(config, inputs, logger, progress, advertisement));
  co_await AwaitAll(std::move(steps));
  if (!inputs.stopping.IsCancelled()) progress.records.Publish();
  advertisement.Finish();
}

}  // namespace

boost::asio::awaitable<void> ProbeStartupVendorsAsync(DaemonConfig& config, StartupProbeInputs inputs, Logger logger) {
  StartupAdvertisement advertisement(co_await boost::asio::this_coro::executor, inputs.clock, inputs.advertiser,
                                     inputs.connecting, kStartupAdvertisementWindow);
  std::vector<boost::asio::awaitable<void>> work;
  work.push_back(ProbeAllAsync(config, inputs, logger, advertisement));
  work.push_back(advertisement.RunAsync(inputs.stopping));
  co_await AwaitAll(std::move(work));
  if (inputs.stopping.IsCancelled()) co_return;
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
