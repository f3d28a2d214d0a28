/*
 * Gathers requests for a capability refresh and carries them out in one background run at a time.
 * The refresher records what callers want as flags and vendor names before it triggers the run,
 * and the pass takes them, recomputes vendor sets, versions and model catalogs into the live
 * settings, and sends the result if something changed or a send was forced. What must survive a
 * failed run, such as a vendor change not yet sent, stays in the refresher's dirty and pending
 * marks. The pass owns the refresher, which reaches back through a weak pointer, so neither keeps
 * the other alive in a circle.
 */
#include "daemon/orchestrator/reports/capability_refresh.h"

#include <algorithm>
#include <set>

#include "core/async/await_all.h"
#include "core/async/clock.h"
#include "core/async/thread_pool.h"
#include "daemon/acp/acp_permission_presets.h"
#include "daemon/headless/vendor_model_catalogs.h"
#include "daemon/vendors/claude/claude_launcher.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLogRefreshFailed{
    1505612702, LogLevel::kDebug, "LogCapabilityRefreshFailed",
    "Capability refresh ({Reason}) failed; the next registration or launch re-evaluates it.\n{Code}: {Error}"};
constexpr LogMessage kLogUnreadableSettings{
    1193888205, LogLevel::kWarning, "LogUnreadableSettings",
    "Experimental settings unreadable ({Problem}); keeping the committed Codex transport"};
constexpr LogMessage kLogCodexResolution{
    325049079, LogLevel::kInformation, "LogCodexResolution",
    "Codex transport resolution {Generation}: switch {SwitchOn}, platform default {ByDefault}, app-server {Active} "
    "{InactiveReason}"};

constexpr LogMessage kLogReAdvertising{12216, LogLevel::kInformation, "LogReAdvertising",
                                       "Re-advertising unattended vendor capabilities ({Reason}): {Versions}"};

constexpr LogMessage kLogStopAwaitsRefresh{685640043, LogLevel::kInformation, "LogStopAwaitsCapabilityRefresh",
                                           "Stop waits for the capability refresh in progress to end"};
constexpr LogMessage kLogRefreshOutlivedStop{
    888668510, LogLevel::kWarning, "LogCapabilityRefreshOutlivedStop",
    "The capability refresh in progress did not end within {Seconds}s of the stop; stopping without it"};

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

bool Contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// "claude 2.1.0, codex unknown"; "none" when no vendor program is installed.
std::string VersionsText(const std::vector<UnattendedVendorCapability>& capabilities) {
  if (capabilities.empty()) return "none";
  std::string text;
  for (const UnattendedVendorCapability& capability : capabilities) {
    if (!text.empty()) text += ", ";
    text += capability.vendor + " " + capability.cli_version.value_or("unknown");
  }
  return text;
}

}  // namespace

// Sorting comes first because std::unique drops only neighbouring repeats: factories for codex,
// claude and codex give claude, codex. The fixed order also matters to RediscoverAsync, which
// compares this list with the live one element by element.
AdvertisedVendorSets AdvertisedVendorSetsOf(const RuntimeFactoryList& factories) {
  AdvertisedVendorSets sets;
  for (const auto& factory : factories) {
    if (factory->IsAvailable()) sets.supported.push_back(factory->Vendor());
  }
  std::sort(sets.supported.begin(), sets.supported.end());
  sets.supported.erase(std::unique(sets.supported.begin(), sets.supported.end()), sets.supported.end());
  for (const std::string& vendor : sets.supported) {
    if (Contains(AcpPermissionPresets::Vendors(), vendor)) sets.acp_preset.push_back(vendor);
  }
  sets.permission_mode = ClaudePermissionModePolicy::AdvertisedVendors(sets.supported);
  return sets;
}

CapabilityRefresher::CapabilityRefresher(asio::any_io_executor executor, Shared<ICapabilityRefreshSources> sources,
                                         Shared<ICapabilityRefreshRun> run, Logger logger)
    : executor_(executor),
      sources_(std::move(sources)),
      run_(std::move(run)),
      logger_(std::move(logger)),
      single_flight_(std::make_shared<SingleFlightRefresh>(executor)) {}

// A cheap check that starts a run only for a reason: a vendor change still to be sent, an
// undecided classification, or available vendors that differ from the advertised ones. With claude
// advertised and claude and codex available, a run starts.
void CapabilityRefresher::RefreshAgentDiscovery() {
  std::vector<std::string> available = sources_->AvailableVendors();
  // The advertised list is sorted, so this one must be too, or a mere difference in order would
  // start a run.
  std::sort(available.begin(), available.end());
  const std::vector<std::string> advertised = sources_->SupportedVendors();
  if (!AdvertisementDirty() && !ClassificationPending() && available == advertised) {
    return;
  }
  // Only the discovery flag is raised; RediscoverAsync decides within the run whether a forced
  // send or the full probe is needed.
  RefreshAdvertisedCapabilities("agent discovery", false, false, true);
}

// Also marks the value as seeded, so that a later first read does not replace it with the answer
// from start-up.
void CapabilityRefresher::SetClassificationPending(bool pending) {
  classification_seeded_.store(true, std::memory_order_release);
  classification_pending_.store(pending, std::memory_order_release);
}

bool CapabilityRefresher::ClassificationPending() const {
  // The exchange lets only one caller see false, so the start-up's answer is read once at most,
  // and not at all if SetClassificationPending came first.
  if (!classification_seeded_.exchange(true)) {
    classification_pending_.store(sources_->StartingClassificationPending(), std::memory_order_release);
  }
  return classification_pending_.load(std::memory_order_acquire);
}

void CapabilityRefresher::RefreshAdvertisedCapabilities(std::string reason, bool force, bool probe_models,
                                                        bool discovery) {
  // Both flags when both are asked: the settings change and a rejected
  // certification need the model probe a forced run would otherwise skip.
  if (force) force_.exchange(1);
  if (probe_models) probe_models_.exchange(1);
  if (discovery) discovery_.exchange(1);
  // The lambdas capture the run, the logger and the reason by value, not `this`, so they do not
  // depend on this refresher still existing. RunAsync takes its reason by value as well, so the
  // coroutine does not refer to the lambda's copy.
  single_flight_->Trigger([run = run_, reason]() { return run->RunAsync(reason); },
                          [logger = logger_, reason](const Error& error) {
                            logger.Log(kLogRefreshFailed, reason, error.code, error.message);
                          });
}

asio::awaitable<void> CapabilityRefresher::AwaitRunEndAsync() const {
  if (!single_flight_->Running()) co_return;
  logger_.Log(kLogStopAwaitsRefresh);
  // The limit gets a fresh token, so this wait is not tied to any cancellation the run itself
  // follows.
  const TimeLimit limit = co_await TimeLimit::Start(SystemClock(), kStopWaitLimit, CancelToken());
  // False means the limit passed first. The run is not cancelled here; the caller merely stops
  // waiting for it.
  if (!co_await single_flight_->IdleAsync(limit.Token())) logger_.Log(kLogRefreshOutlivedStop, kStopWaitLimit.count());
}

void CapabilityRefresher::RequestModelProbe(std::string vendor, std::string reason) {
  // Added before the trigger, so that the run can find it. No flag is raised, so the request on
  // its own does not ask for the full probe.
  model_probe_requests_.Add(std::move(vendor));
  RefreshAdvertisedCapabilities(std::move(reason), false, false, false);
}

std::vector<std::string> CapabilityRefresher::TakeModelProbeRequests() {
  std::vector<std::string> taken;
  for (std::string& vendor : model_probe_requests_.Snapshot()) {
    // A vendor is taken only if this call removed it, so two callers cannot both get it, and one
    // added after the snapshot stays for the next call. The removal comes before the move, which
    // leaves the string without a dependable value.
    if (model_probe_requests_.Remove(vendor)) taken.push_back(std::move(vendor));
  }
  return taken;
}

std::shared_ptr<const CodexTransportResolution> CapabilityRefresher::Committed() const {
  // Before the first commit, the starting resolution is read afresh on each call and not stored,
  // so it can still follow what start-up settles on.
  if (auto committed = committed_.load()) return committed;
  return std::make_shared<const CodexTransportResolution>(sources_->StartingResolution());
}

CapabilityRefreshFlags CapabilityRefresher::TakeFlags() {
  // Each exchange reads and clears in one step, so a flag raised just afterwards is kept for the
  // next run instead of being wiped.
  return CapabilityRefreshFlags{.force = force_.exchange(0) != 0,
                                .probe_models = probe_models_.exchange(0) != 0,
                                .discovery = discovery_.exchange(0) != 0};
}

// Works out the resolution from the current settings and version, and publishes it only if its
// state differs from the last one. Commits must not overlap: `last_problem_` is a plain field, and
// two commits could both build on the same previous generation.
CodexTransportResolution CapabilityRefresher::CommitCodexResolution() {
  std::shared_ptr<const CodexTransportResolution> previous = committed_.load();
  // The first commit stores the starting resolution, so that later comparisons and generation
  // numbers have a fixed base.
  if (!previous) {
    previous = Committed();
    committed_.store(previous);
  }
  std::optional<std::string> problem;
  const CodexTransportResolution next = CodexTransportResolution::Read(
      previous->generation + 1, [this] { return sources_->ReadSettings(); },
      [this] { return sources_->CodexVersion(); },
      [&problem, previous](const std::string& text) {
        // With unreadable settings, the problem is noted for the log below and the previous
        // resolution is handed back as the one to keep.
        problem = text;
        return *previous;
      },
      sources_->CodexByDefault());
  // A problem that persists from run to run is logged once. A readable run resets `last_problem_`,
  // so the same problem is logged again if it returns.
  if (problem && problem != last_problem_) logger_.Log(kLogUnreadableSettings, *problem);
  last_problem_ = problem;
  // The candidate's number is dropped when nothing changed: from generation 4 the candidate is 5,
  // but an equal state returns 4. RunAsync can therefore take a new number as a real change.
  if (next.SameStateAs(*previous)) return *previous;
  committed_.store(std::make_shared<const CodexTransportResolution>(next));
  logger_.Log(kLogCodexResolution, next.generation, TrueFalse(next.switch_on), TrueFalse(next.by_default),
              TrueFalse(next.active), next.inactive_reason.value_or(""));
  // Comes after the store, so that a woken subscriber that asks for the committed resolution gets
  // the new one.
  sources_->Pulse();
  return next;
}

// Publishes the labels as an immutable list swapped in whole, so a reader works on either the old
// list or the new one. The first call pulses even for an empty list, and a mere change of order
// counts as a change.
void CapabilityRefresher::OnAccountsChanged(std::vector<std::pair<std::string, std::string>> accounts) {
  auto next = std::make_shared<const std::vector<std::pair<std::string, std::string>>>(std::move(accounts));
  const auto previous = labels_.exchange(next);
  if (previous && *previous == *next) return;
  sources_->Pulse();
}

std::string CapabilityRefresher::CurrentAccountLabel(const std::string& account_id, std::string fallback) const {
  // The loaded pointer keeps this list alive through the loop even if OnAccountsChanged swaps in
  // another. An unknown id gets the fallback, as does a call before the first snapshot.
  const auto labels = labels_.load();
  if (!labels) return fallback;
  for (const auto& [id, label] : *labels) {
    if (id == account_id) return label;
  }
  return fallback;
}

namespace {

// The run as the refresher starts it: a pass already destroyed does nothing.
class WeakPassRun final : public ICapabilityRefreshRun {
 public:
  // A strong pointer here would close a circle, since the pass owns the refresher and the
  // refresher holds this run.
  explicit WeakPassRun(std::weak_ptr<CapabilityRefreshPass> pass) : pass_(std::move(pass)) {}
  asio::awaitable<Result<void>> RunAsync(std::string reason) override {
    // Once locked, the pass stays alive until its run has finished.
    std::shared_ptr<CapabilityRefreshPass> pass = pass_.lock();
    if (!pass) co_return Result<void>();
    co_return co_await pass->RunAsync(std::move(reason));
  }

 private:
  std::weak_ptr<CapabilityRefreshPass> pass_;
};

}  // namespace

namespace {

// What a run probes, and whether it advertises whatever changed.
struct RunScope {
  // Sends the update even when nothing is found to have changed.
  bool force = false;
  // Widens the model probe from the vendors asked for by name to those that show signs of having a
  // catalog.
  bool probe_all = false;
};

// After a discovery: the vendor sets read again, and the unattended
// classification where it is pending. True when the supported vendors
// changed; a change widens `scope` to the full probe.
asio::awaitable<bool> RediscoverAsync(CapabilityRefresher& refresher, LiveSettings& live,
                                      const RuntimeFactoryList& factories, ICapabilityRefreshSteps& steps,
                                      RunScope& scope) {
  bool supported_changed = false;
  // A vendor list changed and the update that carried it failed: send it
  // again, with the full probe it had.
  if (refresher.AdvertisementDirty()) scope.force = scope.probe_all = true;
  AdvertisedVendorSets sets = AdvertisedVendorSetsOf(factories);
  if (sets.supported != live.SupportedVendors()) {
    supported_changed = true;
    // Marked before the live lists change. Once they are overwritten, a later run sees no
    // difference any more, so after a failed send this mark alone tells it that the server still
    // has the old lists.
    refresher.SetAdvertisementDirty(true);
    live.SetSupportedVendors(std::move(sets.supported));
    live.SetAcpPresetVendors(std::move(sets.acp_preset));
    live.SetPermissionModeVendors(std::move(sets.permission_mode));
    live.SetPrReviewVendors(steps.PrReviewVendors(factories));
    scope.probe_all = true;
  }
  // A pending classification is tried again even when the vendors stayed the same, so an earlier
  // failed probe does not leave a vendor undecided.
  if (supported_changed || refresher.ClassificationPending()) {
    ICapabilityRefreshSteps::Classification classified = co_await steps.ClassifyUnattendedAsync(factories);
    // Not part of the return value, which covers the supported vendors only; RunAsync builds its
    // version records from the unattended list stored here.
    if (classified.advertised != live.UnattendedVendors()) {
      refresher.SetAdvertisementDirty(true);
      live.SetUnattendedVendors(std::move(classified.advertised));
    }
    refresher.SetClassificationPending(classified.pending);
  }
  co_return supported_changed;
}

// The supported vendors whose model catalogs a run probes.
std::vector<std::string> VendorsToProbe(const RuntimeFactoryList& factories, LiveSettings& live,
                                        const std::vector<std::string>& requested, bool probe_all) {
  std::vector<std::string> to_probe;
  for (const auto& factory : factories) {
    const std::string vendor = factory->Vendor();
    // Tests the live list, which a discovery has just updated, and passes over a vendor already
    // chosen through another factory.
    if (!Contains(live.SupportedVendors(), vendor) || Contains(to_probe, vendor)) continue;
    // A vendor asked for by name is probed with or without the full probe:
    // its request has been taken and would be lost otherwise.
    bool probe = std::binary_search(requested.begin(), requested.end(), vendor);
    if (probe_all) {
      // In a full probe, one sign of a catalog is enough: the factory names fingerprint paths, a
      // catalog is already known, or the vendor is among the late keys.
      probe = probe || !factory->CatalogFingerprintPaths().empty() ||
              (live.VendorModels() && live.VendorModels()->contains(vendor)) || live.LateCatalogKeys().Contains(vendor);
    }
    if (probe) to_probe.push_back(vendor);
  }
  return to_probe;
}

// The model catalogs after a run's probes, each vendor's and each
// account's, merged into the known ones.
struct ProbedCatalogs {
  std::optional<ModelCatalogMap> models;
  std::optional<ModelCatalogMap> by_account;
  bool changed = false;
};

// Probes the vendors and, in a full probe, the accounts together, then merges the answers with
// what is known. The catalogs are returned and not stored, so RunAsync decides whether they go
// live.
asio::awaitable<Result<ProbedCatalogs>> ProbeCatalogsAsync(const RuntimeFactoryList& factories, LiveSettings& live,
                                                           ICapabilityRefreshSteps& steps, const CancelToken& shutdown,
                                                           const std::vector<std::string>& to_probe, bool probe_all) {
  // Read once, so that the baselines, the probe and the merge all work on the same accounts.
  const std::vector<CatalogAccount> known_accounts = VendorModelCatalogs::AccountsIn(steps.Accounts());
  std::shared_ptr<IHostedAgentRuntimeFactory> account_factory;
  if (probe_all) {
    account_factory = VendorModelCatalogs::AccountFactory(factories, live.SupportedVendors());
    if (account_factory) {
      live.SetCatalogBaselines(
          VendorModelCatalogs::WithAccountBaselines(live.CatalogBaselines(), *account_factory, known_accounts));
    }
  }

  std::vector<asio::awaitable<ModelCatalogMap>> probes;
  // The order matters for reading the results: the vendor probe comes first and the account probe
  // last. With both, they are results[0] and results.back(); with the account probe alone, back()
  // is the only entry and results[0] is not read as a vendor result.
  if (!to_probe.empty()) probes.push_back(VendorModelCatalogs::ProbeAsync(factories, to_probe, shutdown));
  if (account_factory && !known_accounts.empty()) {
    probes.push_back(VendorModelCatalogs::ProbeByAccountAsync(account_factory, known_accounts, shutdown));
  }
  const bool probed_accounts = account_factory && !known_accounts.empty();
  std::vector<ModelCatalogMap> results;
  if (!probes.empty()) results = co_await AwaitAll(std::move(probes));
  // Checked before the merge, so that answers cut short by the shutdown do not replace known
  // catalogs.
  if (shutdown.IsCancelled()) co_return Error::Cancelled();

  ProbedCatalogs probed;
  probed.models = to_probe.empty()
                      ? live.VendorModels()
                      : std::optional<ModelCatalogMap>(VendorModelCatalogs::Merge(live.VendorModels(), results[0]));
  std::set<std::string> accounts;
  for (const CatalogAccount& account : known_accounts) accounts.insert(account.id);
  // The merge runs without an account probe too, then with an empty map, and gets the current
  // account ids either way.
  probed.by_account = VendorModelCatalogs::MergeByAccount(
      live.VendorModelsByAccount(), probed_accounts ? results.back() : ModelCatalogMap{}, accounts);
  // Compared while the live settings still hold the old catalogs; RunAsync overwrites them only
  // afterwards.
  probed.changed = !VendorModelCatalogs::Equal(probed.models, live.VendorModels()) ||
                   !VendorModelCatalogs::Equal(probed.by_account, live.VendorModelsByAccount());
  co_return probed;
}

}  // namespace

std::shared_ptr<CapabilityRefreshPass> CapabilityRefreshPass::Create(asio::any_io_executor executor,
                                                                     const DaemonConfig& config,
                                                                     RuntimeFactoryList factories,
                                                                     Shared<ICapabilityRefreshSources> sources,
                                                                     Shared<ICapabilityRefreshSteps> steps,
                                                                     CancelToken shutdown, Logger logger) {
  // Built in two steps, because the refresher's run needs a weak pointer to a pass that a
  // shared_ptr already owns. The constructor is private, hence the plain `new`, and it leaves
  // `refresher_` null until the next statement sets it.
  std::shared_ptr<CapabilityRefreshPass> pass(
      new CapabilityRefreshPass(config, std::move(factories), std::move(steps), std::move(shutdown), logger));
  pass->refresher_ = std::make_shared<CapabilityRefresher>(std::move(executor), std::move(sources),
                                                           MakeShared<WeakPassRun>(pass), std::move(logger));
  return pass;
}

CapabilityRefreshPass::CapabilityRefreshPass(const DaemonConfig& config, RuntimeFactoryList factories,
                                             Shared<ICapabilityRefreshSteps> steps, CancelToken shutdown, Logger logger)
    : config_(config),
      factories_(std::move(factories)),
      steps_(std::move(steps)),
      shutdown_(std::move(shutdown)),
      logger_(std::move(logger)) {}

// Computes everything first, decides whether to send, then updates the live settings and sends. An
// error from the catalogs or the send ends the run and goes to the refresher's log.
asio::awaitable<Result<void>> CapabilityRefreshPass::RunAsync(std::string reason) {
  // Keeps the refresher for the run, whoever else lets go of it meanwhile.
  const std::shared_ptr<CapabilityRefresher> refresher = refresher_;
  // Taken at the very start, so that a flag raised while this run is working counts for the next
  // one.
  const CapabilityRefreshFlags flags = refresher->TakeFlags();
  RunScope scope{.force = flags.force, .probe_all = flags.probe_models};
  const bool rediscover = flags.discovery;
  LiveSettings& live = config_.live();

  bool supported_changed = false;
  if (rediscover) supported_changed = co_await RediscoverAsync(*refresher, live, factories_, *steps_, scope);

  // The Codex version probe blocks; passes never overlap, so the commit is
  // still the only one running.
  const CodexTransportResolution committed =
      co_await RunOnPool([refresher] { return refresher->CommitCodexResolution(); });
  // Read before Advertise replaces it, since the new versions are compared with these below.
  const std::shared_ptr<const UnattendedAdvertisement> previous = live.Advertisement();
  const std::optional<std::vector<UnattendedVendorCapability>> previous_versions =
      previous ? previous->capabilities : std::nullopt;
  std::vector<UnattendedVendorCapability> versions =
      co_await steps_->VersionsAsync(factories_, live.UnattendedVendors(), committed, previous_versions);

  // Requests are taken only here, after the discovery and the version probes, so one made while
  // those ran is still served by this run.
  const std::vector<std::string> to_probe =
      VendorsToProbe(factories_, live, refresher->TakeModelProbeRequests(), scope.probe_all);
  Result<ProbedCatalogs> catalogs =
      co_await ProbeCatalogsAsync(factories_, live, *steps_, shutdown_, to_probe, scope.probe_all);
  if (!catalogs) co_return catalogs.error();

  // Compared with the acknowledged generation, not with that of the previous run, so a transport
  // change stays due as long as it is not acknowledged.
  const bool codex_changed = committed.generation != live.AcknowledgedCodex()->generation;
  // One reason is enough. A vendor going from version 2.1.0 to 2.1.1 sends the update by itself,
  // and so does having no earlier records to compare with.
  const bool advertise = supported_changed || scope.force || catalogs->changed || codex_changed || !previous_versions ||
                         versions != *previous_versions;
  if (!advertise) co_return Result<void>();

  // Made before the next line moves the versions away.
  const std::string versions_text = VersionsText(versions);
  // Must come before AdvertiseAsync, which gets no arguments and sends the configuration as it
  // stands.
  live.Advertise(std::move(versions), committed);
  if (catalogs->changed) {
    live.SetVendorModels(catalogs->models);
    live.SetVendorModelsByAccount(catalogs->by_account);
    // Local subscribers are woken before the send, so they see the new catalogs even if the server
    // cannot be reached.
    steps_->Pulse();
  }
  logger_.Log(kLogReAdvertising, reason, versions_text);
  Result<void> sent = co_await steps_->AdvertiseAsync();
  if (!sent) co_return sent;
  // Cleared only after a successful send, and only by a run that did a discovery. After a failed
  // send the mark stays, so the next RefreshAgentDiscovery starts a run although the vendor lists
  // already match.
  if (rediscover) refresher->SetAdvertisementDirty(false);
  co_return Result<void>();
}

}  // namespace drav
