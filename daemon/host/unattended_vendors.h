#pragma once

// Which hosted vendors the daemon offers for unattended launches and
// pull-request reviews, and the capability records it advertises for them.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/config/binary_probe.h"
#include "core/contracts/daemon_capability_records.h"
#include "core/logging/log.h"
#include "daemon/config/codex_transport_resolution.h"
#include "daemon/headless/vendor_cli_watcher.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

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
inline constexpr std::chrono::milliseconds kVendorProbeBatchLimit{35000};
// A version probe makes up to three attempts of up to this long each.
inline constexpr std::chrono::milliseconds kVendorVersionAttemptLimit{10000};

// The launch policy the server certifies unattended launches against;
// none for a vendor without one. `codex_app_server` only matters for Codex.
std::optional<std::string> LauncherPolicyVersion(std::string_view vendor, bool codex_app_server);
// The available vendors, sorted by id (ordinal). The limit is measured on
// `clock`.
std::vector<UnattendedVendorStatus> ClassifyUnattendedVendors(const RuntimeFactoryList& factories,
                                                              std::chrono::milliseconds limit = kVendorProbeBatchLimit,
                                                              const Clock& clock = SystemClock());
std::vector<std::string> AdvertisedUnattendedVendors(const std::vector<UnattendedVendorStatus>& statuses);
std::vector<std::string> AdvertisedPrReviewVendors(const RuntimeFactoryList& factories);
// `advertised` absent: the vendors are classified afresh. The limits are
// measured on `clock`.
std::vector<UnattendedVendorCapability> ComputeUnattendedVendorCapabilities(
    const RuntimeFactoryList& factories, const CodexTransportResolution& codex,
    const std::optional<std::vector<std::string>>& advertised, std::chrono::milliseconds limit = kVendorProbeBatchLimit,
    const Clock& clock = SystemClock());
// The same for the advertised vendors, their programs asked on the awaiting
// coroutine's executor under `cancel` (the daemon's stop) and the records,
// whose gates may ask a program blocking, made on the pool.
boost::asio::awaitable<std::vector<UnattendedVendorCapability>> ComputeUnattendedVendorCapabilitiesAsync(
    RuntimeFactoryList factories, CodexTransportResolution codex, std::vector<std::string> advertised,
    CancelToken cancel);
// One vendor's record, step by step, for a caller that advertises each
// vendor as its probe answers. The program to ask for `vendor`'s version;
// none when the Codex transport resolution knows it or there is no program.
std::optional<std::string> UnattendedVersionProgram(const RuntimeFactoryList& factories, const std::string& vendor,
                                                    const CodexTransportResolution& codex);
// Whether `vendor`'s record reads the Codex transport resolution, so that it
// waits for the start-up's Codex step.
bool UnattendedRecordReadsCodexTransport(std::string_view vendor);
// The version probe of one vendor's program, under its own `limit` (all
// attempts together) on `clock`; `cancel` ends it early. None when it gave up.
boost::asio::awaitable<std::optional<std::string>> ProbeUnattendedVersionAsync(std::string program,
                                                                               std::chrono::milliseconds attempt_limit,
                                                                               std::chrono::milliseconds limit,
                                                                               const Clock& clock, CancelToken cancel);
// `vendor`'s record with the version its probe found (none: unknown); none
// for a vendor without a launcher policy.
std::optional<UnattendedVendorCapability> UnattendedVendorCapabilityOf(const RuntimeFactoryList& factories,
                                                                       const std::string& vendor,
                                                                       const CodexTransportResolution& codex,
                                                                       std::optional<std::string> probed_version);
std::map<std::string, std::optional<CliBinaryStat>> FingerprintUnattendedVendors(
    const BinaryProbe& binaries, const RuntimeFactoryList& factories, const std::vector<std::string>& vendors);
std::vector<UnattendedVendorCapability> RetainAdvertisedVersions(
    const std::optional<std::vector<UnattendedVendorCapability>>& previous,
    std::vector<UnattendedVendorCapability> fresh, const CodexTransportResolution& codex);
bool ShouldWarnCursorUnavailable(const RuntimeFactoryList& factories);
void LogUnattendedVendorIdentities(const Logger& logger, const std::vector<UnattendedVendorCapability>& capabilities);
// The withheld message for every status with a reason.
void LogUnattendedVendorsWithheld(const Logger& logger, const std::vector<UnattendedVendorStatus>& statuses);
void LogCursorUnavailable(const Logger& logger, const std::string& cursor_path);

}  // namespace drav
