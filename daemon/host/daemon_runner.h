#pragma once

// The daemon's entry: turns the arguments, the environment and the active
// profile into a validated DaemonConfig, then hands over to the lifecycle
// (lock, boot checks, services, teardown).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/profile.h"
#include "core/logging/log.h"
#include "core/contracts/daemon_capability_records.h"
#include "core/async/cancellation.h"
#include "daemon/headless/probe_ceiling.h"
#include "daemon/headless/vendor_cli_watcher.h"
#include "daemon/host/prepared_start.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/vendors/codex/codex_transport_resolution.h"

namespace drav {

struct AccountsSnapshotDto;
class HarnessRegistry;
class ICliModelList;

class DaemonRunner {
 public:
  using Read = std::function<std::optional<std::string>(std::string_view name)>;
  using Remove = std::function<void(std::string_view name)>;

  // What the command-line tool hands to a daemon it starts, in this order.
  static constexpr std::array<std::string_view, 3> kBootCarriers{"DRAV_CONSENT_SEED_DEFAULT",
                                                                 "DRAV_EXPECT_SERVER_URL", "DRAV_BOOT_ATTEMPT"};

  // True when `args` is exactly {"--version"}; then writes
  // "drav-daemon <version>\n" to `out`. Anything else writes nothing.
  static bool TryHandleVersionFlag(std::span<const std::string_view> args, std::ostream& out);

  // The version stamped into the executable by the build, computed once.
  static const std::string& ResolveDaemonVersion();

  // Reads the boot carriers and AGY_ADC_AUTH into `config` and removes each
  // through `remove`, so no child inherits them.
  static void CaptureBootCarriers(DaemonConfig& config, const Read& read, const Remove& remove);

  // Trimmed, any case: "trace"/"trce", "debug"/"dbug", "information"/"info",
  // "warning"/"warn", "error"/"fail", "critical"/"crit", "none".
  static std::optional<LogLevel> ParseLogLevel(std::optional<std::string_view> text);
  // True only for "1" or "true" (trimmed, any case).
  static bool ParseOptInFlag(std::optional<std::string_view> text);
  // False only for "0" or "false" (trimmed, any case); no text is true.
  static bool ParseAcpReconnectFlag(std::optional<std::string_view> text);
  // A 32-bit integer with optional surrounding white space and sign.
  static std::optional<int32_t> ParseInt32(std::string_view text);
  // The profile's max_agents applies unless --max-agents was given.
  static void ApplyProfileCapacity(DaemonConfig& config, const std::optional<DaemonSettings>& daemon_section,
                                   bool agent_limit_given);

  // Start-up up to the lock: an exit code when the process should end here,
  // otherwise the validated configuration. Writes its messages to standard
  // error. Changes the process environment, so it runs before any other
  // thread exists.
  static std::variant<int, PreparedStart> Prepare(std::span<const std::string_view> args);

  // Runs the daemon and returns the process exit code.
  static int Run(std::span<const std::string_view> args);

  // --- Unattended and review vendors (unattended_vendors.cc) ---

  // One available vendor's unattended classification.
  struct UnattendedVendorStatus {
    std::string vendor;
    bool advertised = false;
    std::optional<std::string> withheld_reason;
    bool probe_failed = false;

    bool operator==(const UnattendedVendorStatus&) const = default;
  };

  // Each of ClassifyUnattendedVendors' and ComputeUnattendedVendorCapabilities'
  // batches of concurrent probes may take this long.
  static constexpr std::chrono::milliseconds kVendorProbeBatchLimit{35000};

  // The launch policy the server certifies unattended launches against;
  // none for a vendor without one. `codex_app_server` only matters for Codex.
  static std::optional<std::string> LauncherPolicyVersion(std::string_view vendor, bool codex_app_server);
  // The available vendors, sorted by id (ordinal).
  static std::vector<UnattendedVendorStatus> ClassifyUnattendedVendors(
      const RuntimeFactoryList& factories, std::chrono::milliseconds limit = kVendorProbeBatchLimit);
  static std::vector<std::string> AdvertisedUnattendedVendors(const std::vector<UnattendedVendorStatus>& statuses);
  static std::vector<std::string> AdvertisedPrReviewVendors(const RuntimeFactoryList& factories);
  // `advertised` absent: the vendors are classified afresh.
  static std::vector<UnattendedVendorCapability> ComputeUnattendedVendorCapabilities(
      const RuntimeFactoryList& factories, const CodexTransportResolution& codex,
      const std::optional<std::vector<std::string>>& advertised,
      std::chrono::milliseconds limit = kVendorProbeBatchLimit);
  static std::map<std::string, std::optional<CliBinaryStat>> FingerprintUnattendedVendors(
      const BinaryProbe& binaries, const RuntimeFactoryList& factories, const std::vector<std::string>& vendors);
  static std::vector<UnattendedVendorCapability> RetainAdvertisedVersions(
      const std::optional<std::vector<UnattendedVendorCapability>>& previous,
      std::vector<UnattendedVendorCapability> fresh, const CodexTransportResolution& codex);
  // For the factories' blocking unattended checks, which run no program of
  // their own (the version probes run on ProcessRunner instead): one probe
  // per vendor, each on a thread of its own (never the shared pool), all
  // waited for at most `limit` together. A vendor whose probe
  // throws or is still running then gets `fallback`; a late probe runs on to
  // its end and its answer is dropped, so `probe` must own everything it
  // uses. A repeated vendor id is probed once. Defined in
  // daemon/host/vendor_probe_batch.h.
  template <typename T>
  static std::map<std::string, T> ProbeVendorsConcurrently(const std::vector<std::string>& vendors,
                                                           std::function<T(const std::string&)> probe, T fallback,
                                                           std::chrono::milliseconds limit);
  static bool ShouldWarnCursorUnavailable(const RuntimeFactoryList& factories);
  static void LogUnattendedVendorIdentities(const Logger& logger,
                                            const std::vector<UnattendedVendorCapability>& capabilities);
  // The withheld message for every status with a reason.
  static void LogUnattendedVendorsWithheld(const Logger& logger, const std::vector<UnattendedVendorStatus>& statuses);
  static void LogCursorUnavailable(const Logger& logger, const std::string& cursor_path);

  // --- Model catalogs at start-up (vendor_catalog_startup.cc) ---

  // The start-up ceiling: `limit` on `time`, logging an overrun and a late
  // answer, the latter also adding the key to config.late_catalog_keys.
  static ProbeCeiling StartupCatalogCeiling(DaemonConfig& config, const Logger& logger, const Clock& clock,
                                            std::chrono::nanoseconds limit = std::chrono::seconds(30));
  // Fills config.catalog_baselines, vendor_models and vendor_models_by_account.
  static boost::asio::awaitable<void> ProbeVendorCatalogsAsync(DaemonConfig& config,
                                                               const RuntimeFactoryList& factories,
                                                               std::shared_ptr<const AccountsSnapshotDto> accounts,
                                                               CancelToken cancel, ProbeCeiling ceiling);
  // "{Vendor}: {Count} models" for every vendor, then every account.
  static void LogVendorModels(const Logger& logger, const DaemonConfig& config);

  // --- Model lists (cli_model_lists.cc) ---

  // The model-listing parser a hosted ACP vendor's factory is given: Cursor's
  // and OpenCode's over the registry's home and the process environment,
  // none for every other vendor. Throws std::logic_error when the registry
  // lacks the vendor's harness.
  static std::shared_ptr<const ICliModelList> CliModelListFor(std::string_view vendor, const HarnessRegistry& registry);
};

}  // namespace drav
