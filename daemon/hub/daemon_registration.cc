/*
 * Fills the daemon's registration record in layers and runs the registration around it. The
 * constants come first, then the configuration and the caller's inputs, and last the source's
 * readings, which overwrite some of the earlier members. The gate keeps its flag down until both
 * registration steps have succeeded. The two error checks at the end recognise refusals by the
 * server's message text, so they depend on its exact wording.
 */
#include "daemon/hub/daemon_registration.h"

#include <sys/utsname.h>

#include <map>

#include "core/signalr/hub_error.h"
#include "daemon/config/daemon_config.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The exact names are tested before the "arm" prefix: "arm64" gives "Arm64", while "armv7l" falls
// to the prefix and gives "Arm". An unknown machine such as "riscv64" comes back unchanged, as a
// view into the argument, so the caller has to copy it while the argument lives.
std::string_view ArchitectureName(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "X64";
  if (machine == "aarch64" || machine == "arm64") return "Arm64";
  if (machine.starts_with("arm")) return "Arm";
  if (machine == "i386" || machine == "i686") return "X86";
  return machine;
}

// The entries are set in ascending key order, since that is how std::map is walked.
VendorModelMap RegistrationModelMap(const std::map<std::string, std::vector<VendorModelOption>>& models) {
  VendorModelMap map;
  for (const auto& [key, options] : models) map.Set(key, options);
  return map;
}

}  // namespace

// When uname fails the result is "Linux" alone, with no architecture. Otherwise release "6.1",
// version "#1" and machine "x86_64" on Linux give "Linux 6.1 #1 X64".
std::string PlatformDescription() {
  utsname name{};
  if (::uname(&name) != 0) return "Linux";
  return std::string(name.sysname) + " " + name.release + " " + name.version + " " +
         std::string(ArchitectureName(name.machine));
}

// `inputs` is taken by value and emptied into the record by moves, so a caller that needs it again
// must pass a copy.
DaemonConnect ConfiguredDaemonConnect(const DaemonConfig& config, DaemonConnectInputs inputs) {
  DaemonConnect connect = DaemonConnectConstants();
  connect.name = config.hub.name;
  connect.platform = std::move(inputs.platform);
  connect.repo_paths = std::move(inputs.repo_paths);
  connect.max_agents = config.live().MaxConcurrentAgents();
  // An empty list to begin with; BuildDaemonConnect replaces it whether or not there is a
  // snapshot.
  connect.live_agent_ids = std::vector<std::string>{};
  connect.instance_id = config.hub.instance_id;
  connect.version = config.hub.version;
  connect.supported_vendors = config.live().SupportedVendors();
  connect.machine_id = std::move(inputs.machine_id);
  connect.unattended_vendors = config.live().UnattendedVendors();
  connect.epoch = config.hub.daemon_epoch;
  connect.recordless_survivors_impossible = config.hub.recordless_survivors_impossible;
  connect.unattended_vendor_capabilities = std::move(inputs.unattended_capabilities);
  connect.acp_preset_vendors = config.live().AcpPresetVendors();
  connect.supports_correlated_status_reports = inputs.supports_correlated_status_reports;
  connect.permission_mode_vendors = config.live().PermissionModeVendors();
  connect.pr_review_vendors = config.live().PrReviewVendors();
  // Without configured models the member keeps the value it got from the constants. The map by
  // account below is handled the same way, independently of this one.
  if (config.live().VendorModels()) connect.vendor_models = RegistrationModelMap(*config.live().VendorModels());
  connect.supports_raw_input = inputs.supports_raw_input;
  if (config.live().VendorModelsByAccount()) {
    connect.vendor_models_by_account = RegistrationModelMap(*config.live().VendorModelsByAccount());
  }
  connect.headless_vendors = std::move(inputs.headless_vendors);
  connect.capabilities = std::move(inputs.capabilities);
  return connect;
}

DaemonConnect BuildDaemonConnect(const DaemonConfig& config, IRegistrationSource& source,
                                 DaemonConnectInputs inputs) {
  // The snapshot is read before everything else, so the readings further down may be newer than
  // it.
  const std::optional<RecoverySnapshot> snapshot = source.TakeRecoverySnapshot();
  DaemonConnect connect = ConfiguredDaemonConnect(config, std::move(inputs));
  // The four members come either all from the snapshot or all from the single readings, never
  // mixed. A snapshot with empty lists still wins: it says that there are no live agents.
  if (snapshot) {
    connect.live_agent_ids = snapshot->live_agent_ids;
    connect.live_agents = snapshot->live_agents;
    connect.startup_reap_complete = snapshot->startup_reap_complete;
    connect.resuming_agents = snapshot->resuming_agents;
  } else {
    // Only the ids turn a missing answer into an empty list; the other three pass the missing
    // answer on.
    connect.live_agent_ids = source.LiveAgentIds().value_or(std::vector<std::string>{});
    connect.live_agents = source.LiveAgents();
    connect.startup_reap_complete = source.StartupReapComplete();
    connect.resuming_agents = source.ResumingAgents();
  }
  connect.quarantined = source.Quarantined();
  // One epoch for the whole run: the provider's, which reads the same
  // start-up value, else the configuration's.
  if (std::optional<std::string> epoch = source.Epoch()) connect.epoch = std::move(epoch);
  connect.highest_accepted_seq = source.HighestAcceptedSeq();
  connect.last_processed_seq = source.LastProcessedSeq();
  connect.resolved_startup_candidates = source.ResolvedStartupCandidates();
  connect.unresolved_startup_candidates = source.UnresolvedStartupCandidates();
  connect.startup_discovery = source.CurrentStartupDiscovery();
  connect.highest_resolution_generation = source.HighestResolutionGeneration();
  // Count and version are set together from one reading, so a version is never paired with another
  // reading's count.
  if (const std::optional<ActiveCountReading> active = source.ActiveCount()) {
    connect.active_count = active->count;
    connect.active_count_version = active->version;
  }
  connect.accounts = source.Accounts();
  return connect;
}

// The callables are held by value and so live in the coroutine's frame across the awaits.
// `connect` and `re_register` are called untested and must not be empty; `after` may be.
asio::awaitable<Result<void>> RegistrationGate::RunRegistrationAsync(
    std::function<asio::awaitable<Result<void>>()> connect, std::function<asio::awaitable<Result<void>>()> re_register,
    std::function<asio::awaitable<Result<void>>()> after) {
  registered_.store(false);
  if (Result<void> connected = co_await connect(); !connected) co_return connected;
  if (Result<void> again = co_await re_register(); !again) co_return again;
  // Set before `after` runs, so that `after` already sees the daemon as registered. A cancellation
  // in `after` is returned to the caller but leaves the flag set.
  registered_.store(true);
  if (after) {
    Result<void> done = co_await after();
    if (!done && done.error().IsCancelled()) co_return done;
  }
  co_return Result<void>();
}

// The marker may stand anywhere in the message, but the error must come from the server: a
// transport error with the same text does not count.
bool IsNameInUse(const Error& error) {
  return error.Is(signalr::HubReason::kServer) && error.message.find(kNameInUseMarker) != std::string::npos;
}

// One wording must match as a whole, the other only at its start. The closing quote is part of the
// prefix, so a message about 'FooBar' is not taken for the method "Foo".
bool IsUnknownHubMethod(const Error& error, std::string_view method) {
  if (!error.Is(signalr::HubReason::kServer)) return false;
  const std::string exact =
      "Failed to invoke '" + std::string(method) + "' due to an error on the server. HubException: Method does not exist.";
  return error.message == exact || error.message.starts_with("Unknown hub method '" + std::string(method) + "'");
}

}  // namespace drav
