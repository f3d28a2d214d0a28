// Which hosted vendors the daemon offers for unattended launches and
// pull-request reviews, and the capability records it advertises for them.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/await_all.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "core/base/ascii_text.h"
#include "core/contracts/vendor_facts.h"
#include "daemon/host/unattended_vendors.h"
#include "daemon/host/vendor_probe_batch.h"
#include "daemon/vendors/probing/cli_version_probe.h"

namespace drav {

namespace {

constexpr LogMessage kLogUnattendedVendorIdentity{
    1006124617, LogLevel::kInformation, "LogUnattendedVendorIdentity",
    "Unattended vendor '{Vendor}': CLI version {CliVersion}, as observed by probing the configured binary at daemon "
    "startup. A later change to that binary on disk is re-probed and re-advertised while the daemon runs."};
constexpr LogMessage kLogUnattendedVendorWithheld{
    1878076662, LogLevel::kInformation, "LogUnattendedVendorWithheld",
    "Vendor '{Vendor}' is installed and can host an unattended reviewer, but this daemon is NOT offering it, so a "
    "review flow requesting this vendor is refused by the server as an unadvertised reviewer — which does not say "
    "why. Restart the daemon after changing this. Reason: {Reason}"};
constexpr LogMessage kLogCursorUnavailable{
    1748597711, LogLevel::kWarning, "LogCursorUnavailable",
    "Cursor ACP runtime unavailable: cursor-agent CLI not found (looked for '{CursorPath}'). Cursor will not be "
    "offered as a hosted-agent vendor until this is fixed. Set DRAV_CURSOR_PATH to the cursor-agent executable, or "
    "install the Cursor CLI, then restart the daemon."};

// Whether start-up chose this vendor's transport, and so knows its version.
bool ResolvesTransport(std::string_view vendor) { return HostedVendorTraits::Of(vendor).resolves_transport_at_start; }

constexpr int kVersionProbeAttempts = 3;

using FactoryMap = std::map<std::string, std::shared_ptr<IHostedAgentRuntimeFactory>>;

// The factories by vendor id; the first factory of a vendor wins.
FactoryMap MapByVendor(const RuntimeFactoryList& factories, bool available_only) {
  FactoryMap map;
  for (const auto& factory : factories) {
    if (factory == nullptr || (available_only && !factory->IsAvailable())) continue;
    map.emplace(factory->Vendor(), factory);
  }
  return map;
}

// The Codex transport resolution has already asked Codex for its version.
bool CodexVersionKnown(const CodexTransportResolution& codex) { return codex.switch_on || codex.by_default; }

bool HasVersion(const UnattendedVendorCapability& capability) {
  return capability.cli_version.has_value() && !capability.cli_version->empty();
}

using VersionMap = std::map<std::string, std::optional<std::string>>;

// Every vendor's program asked at once, all under one time limit; a probe
// still running at the limit or at `cancel` is cancelled (its process tree
// killed) and gives no version, so nothing of the batch outlives it.
boost::asio::awaitable<VersionMap> ProbeVersionsAsync(std::map<std::string, std::string> programs,
                                                      std::chrono::milliseconds limit, const Clock& clock,
                                                      CancelToken cancel) {
  const TimeLimit time_limit = co_await TimeLimit::Start(clock, limit, std::move(cancel));
  std::vector<boost::asio::awaitable<std::optional<std::string>>> probes;
  for (const auto& [vendor, program] : programs) {
    probes.push_back(
        ProbeCliVersionAsync(program, kVersionProbeAttempts, kVendorVersionAttemptLimit, clock, time_limit.Token()));
  }
  std::vector<std::optional<std::string>> versions = co_await AwaitAll(std::move(probes));
  VersionMap answers;
  size_t i = 0;
  for (const auto& [vendor, program] : programs) answers.emplace(vendor, std::move(versions[i++]));
  co_return answers;
}

// Off the event loop: the batch runs on a loop of its own on this thread.
VersionMap ProbeVersions(std::map<std::string, std::string> programs, std::chrono::milliseconds limit,
                         const Clock& clock) {
  return RunToCompletion("vendor version probes", ProbeVersionsAsync(std::move(programs), limit, clock, CancelToken{}))
      .value_or(VersionMap{});
}

std::map<std::string, std::string> VersionPrograms(const RuntimeFactoryList& factories,
                                                   const std::vector<std::string>& vendors,
                                                   const CodexTransportResolution& codex) {
  std::map<std::string, std::string> programs;
  for (const std::string& vendor : vendors) {
    if (std::optional<std::string> program = UnattendedVersionProgram(factories, vendor, codex)) {
      programs.emplace(vendor, std::move(*program));
    }
  }
  return programs;
}

std::vector<UnattendedVendorCapability> CapabilitiesOf(const RuntimeFactoryList& factories,
                                                       const std::vector<std::string>& vendors,
                                                       const CodexTransportResolution& codex,
                                                       const VersionMap& versions) {
  std::vector<UnattendedVendorCapability> capabilities;
  for (const std::string& vendor : vendors) {
    const auto version = versions.find(vendor);
    std::optional<UnattendedVendorCapability> capability = UnattendedVendorCapabilityOf(
        factories, vendor, codex, version != versions.end() ? version->second : std::nullopt);
    if (capability) capabilities.push_back(std::move(*capability));
  }
  return capabilities;
}

}  // namespace

std::optional<std::string> LauncherPolicyVersion(std::string_view vendor, bool codex_app_server) {
  const HostedVendorTraits traits = HostedVendorTraits::Of(vendor);
  if (traits.launcher_policy.empty()) return std::nullopt;
  const bool app_server = codex_app_server && !traits.app_server_launcher_policy.empty();
  return std::string(app_server ? traits.app_server_launcher_policy : traits.launcher_policy);
}

std::vector<UnattendedVendorStatus> ClassifyUnattendedVendors(const RuntimeFactoryList& factories,
                                                              std::chrono::milliseconds limit, const Clock& clock) {
  const FactoryMap available = MapByVendor(factories, /*available_only=*/true);
  std::vector<std::string> vendors;
  for (const auto& [vendor, factory] : available) vendors.push_back(vendor);

  const std::map<std::string, UnattendedSupport> answers = ProbeVendorsConcurrently<UnattendedSupport>(
      vendors, [available](const std::string& vendor) { return available.at(vendor)->DescribeUnattendedSupport(); },
      UnattendedSupport{.supported = false, .withheld_reason = std::nullopt, .probe_failed = true}, limit, clock);

  // `vendors` comes from an ordered map, so the statuses are sorted by id.
  std::vector<UnattendedVendorStatus> statuses;
  statuses.reserve(vendors.size());
  for (const std::string& vendor : vendors) {
    const UnattendedSupport& answer = answers.at(vendor);
    if (answer.supported && !LauncherPolicyVersion(vendor, false)) {
      statuses.push_back({vendor, false, "no launcher policy is defined for " + vendor, false});
    } else {
      statuses.push_back({vendor, answer.supported, answer.withheld_reason, answer.probe_failed});
    }
  }
  return statuses;
}

std::vector<std::string> AdvertisedUnattendedVendors(const std::vector<UnattendedVendorStatus>& statuses) {
  std::vector<std::string> vendors;
  for (const UnattendedVendorStatus& status : statuses) {
    if (status.advertised) vendors.push_back(status.vendor);
  }
  return vendors;
}

std::vector<std::string> AdvertisedPrReviewVendors(const RuntimeFactoryList& factories) {
  std::vector<std::string> vendors;
  for (const auto& factory : factories) {
    if (factory != nullptr && factory->SupportsPrReview() && factory->IsAvailable()) {
      vendors.push_back(factory->Vendor());
    }
  }
  std::sort(vendors.begin(), vendors.end());
  return vendors;
}

std::optional<std::string> UnattendedVersionProgram(const RuntimeFactoryList& factories, const std::string& vendor,
                                                    const CodexTransportResolution& codex) {
  if (ResolvesTransport(vendor) && CodexVersionKnown(codex)) return std::nullopt;
  const FactoryMap by_vendor = MapByVendor(factories, /*available_only=*/false);
  const auto factory = by_vendor.find(vendor);
  if (factory == by_vendor.end()) return std::nullopt;
  std::string program = factory->second->CliPath();
  if (program.empty()) return std::nullopt;
  return program;
}

bool UnattendedRecordReadsCodexTransport(std::string_view vendor) {
  const HostedVendorTraits traits = HostedVendorTraits::Of(vendor);
  return traits.resolves_transport_at_start || traits.takes_launch_posture;
}

std::optional<UnattendedVendorCapability> UnattendedVendorCapabilityOf(const RuntimeFactoryList& factories,
                                                                       const std::string& vendor,
                                                                       const CodexTransportResolution& codex,
                                                                       std::optional<std::string> probed_version) {
  const bool transport_resolved = ResolvesTransport(vendor);
  std::optional<std::string> policy = LauncherPolicyVersion(vendor, transport_resolved && codex.active);
  if (!policy) return std::nullopt;

  UnattendedVendorCapability capability;
  capability.vendor = vendor;
  capability.cli_version =
      transport_resolved && CodexVersionKnown(codex) ? codex.cli_version : std::move(probed_version);
  capability.launcher_policy_version = std::move(policy);
  const FactoryMap by_vendor = MapByVendor(factories, /*available_only=*/false);
  if (const auto factory = by_vendor.find(vendor); factory != by_vendor.end()) {
    const IHostedAgentRuntimeFactory& runtime = *factory->second;
    capability.borrowed_review_supported = runtime.SupportsBorrowedReviewFlow();
    if (capability.borrowed_review_supported) {
      capability.borrowed_review_containment = runtime.BorrowedReviewContainment();
    }
    if (const auto resolver = runtime.ReviewerModelResolver()) {
      capability.supports_reviewer_model_resolution = true;
      capability.reviewer_model_policy_version = std::string(resolver->PolicyVersion());
    }
  }
  if (HostedVendorTraits::Of(vendor).takes_launch_posture) {
    capability.supports_launch_posture = true;
    capability.supports_approvals_reviewer = true;
    capability.interactive_transport = codex.active ? "app-server" : "pty";
  }
  return capability;
}

boost::asio::awaitable<std::optional<std::string>> ProbeUnattendedVersionAsync(std::string program,
                                                                               std::chrono::milliseconds attempt_limit,
                                                                               std::chrono::milliseconds limit,
                                                                               const Clock& clock, CancelToken cancel) {
  const TimeLimit time_limit = co_await TimeLimit::Start(clock, limit, cancel);
  co_return co_await ProbeCliVersionAsync(std::move(program), kVersionProbeAttempts, attempt_limit, clock,
                                          time_limit.Token());
}

std::vector<UnattendedVendorCapability> ComputeUnattendedVendorCapabilities(
    const RuntimeFactoryList& factories, const CodexTransportResolution& codex,
    const std::optional<std::vector<std::string>>& advertised, std::chrono::milliseconds limit, const Clock& clock) {
  const std::vector<std::string> vendors =
      advertised ? *advertised : AdvertisedUnattendedVendors(ClassifyUnattendedVendors(factories, limit, clock));

  const VersionMap versions = ProbeVersions(VersionPrograms(factories, vendors, codex), limit, clock);
  return CapabilitiesOf(factories, vendors, codex, versions);
}

boost::asio::awaitable<std::vector<UnattendedVendorCapability>> ComputeUnattendedVendorCapabilitiesAsync(
    RuntimeFactoryList factories, CodexTransportResolution codex, std::vector<std::string> advertised,
    CancelToken cancel) {
  const VersionMap versions = co_await ProbeVersionsAsync(VersionPrograms(factories, advertised, codex),
                                                          kVendorProbeBatchLimit, SystemClock(), std::move(cancel));
  co_return co_await RunOnPool([factories = std::move(factories), advertised = std::move(advertised),
                                codex = std::move(codex),
                                versions] { return CapabilitiesOf(factories, advertised, codex, versions); });
}

std::map<std::string, std::optional<CliBinaryStat>> FingerprintUnattendedVendors(
    const BinaryProbe& binaries, const RuntimeFactoryList& factories, const std::vector<std::string>& vendors) {
  const FactoryMap by_vendor = MapByVendor(factories, /*available_only=*/false);
  std::map<std::string, std::optional<CliBinaryStat>> fingerprints;
  for (const std::string& vendor : vendors) {
    std::optional<CliBinaryStat> identity;
    if (const auto factory = by_vendor.find(vendor); factory != by_vendor.end()) {
      const std::string program = factory->second->CliPath();
      if (!program.empty()) identity = VendorCliWatcher::StatCliBinary(binaries, program);
    }
    fingerprints.emplace(vendor, std::move(identity));
  }
  return fingerprints;
}

std::vector<UnattendedVendorCapability> RetainAdvertisedVersions(
    const std::optional<std::vector<UnattendedVendorCapability>>& previous,
    std::vector<UnattendedVendorCapability> fresh, const CodexTransportResolution& codex) {
  if (!previous) return fresh;
  for (UnattendedVendorCapability& capability : fresh) {
    if (HasVersion(capability) || (ResolvesTransport(capability.vendor) && CodexVersionKnown(codex))) continue;
    const auto earlier = std::find_if(previous->begin(), previous->end(),
                                      [&](const auto& candidate) { return candidate.vendor == capability.vendor; });
    if (earlier != previous->end() && HasVersion(*earlier)) capability.cli_version = earlier->cli_version;
  }
  return fresh;
}

bool ShouldWarnCursorUnavailable(const RuntimeFactoryList& factories) {
  return std::any_of(factories.begin(), factories.end(), [](const auto& factory) {
    return factory != nullptr && HostedVendorTraits::Of(factory->Vendor()).warns_when_missing &&
           !factory->IsAvailable();
  });
}

void LogUnattendedVendorIdentities(const Logger& logger, const std::vector<UnattendedVendorCapability>& capabilities) {
  if (!logger.IsEnabled(LogLevel::kInformation)) return;
  for (const UnattendedVendorCapability& capability : capabilities) {
    const bool blank = !capability.cli_version || TrimAscii(*capability.cli_version).empty();
    logger.Log(kLogUnattendedVendorIdentity, capability.vendor,
               blank ? std::string_view("unknown") : std::string_view(*capability.cli_version));
  }
}

void LogUnattendedVendorsWithheld(const Logger& logger, const std::vector<UnattendedVendorStatus>& statuses) {
  for (const UnattendedVendorStatus& status : statuses) {
    if (status.withheld_reason) logger.Log(kLogUnattendedVendorWithheld, status.vendor, *status.withheld_reason);
  }
}

void LogCursorUnavailable(const Logger& logger, const std::string& cursor_path) {
  logger.Log(kLogCursorUnavailable, cursor_path);
}

}  // namespace drav
