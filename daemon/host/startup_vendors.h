#pragma once

// The start-up steps that decide which vendors the daemon offers: at once
// the supported and review vendors; beside the start-up, with no step of it
// waiting, the Codex transport, the reviewer floors, the unattended vendors
// with their advertised capabilities, and the model catalogs.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/logging/log.h"
#include "daemon/config/codex_transport_resolution.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/unattended_vendors.h"
#include "daemon/lifecycle/startup_watch.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

class AccountsPublisher;
class HeadlessPromptAnswers;
class ICapabilityAdvertiser;
class ICapabilityRefreshRequest;
class StartupReviewerFloors;
struct AccountsSnapshotDto;

inline constexpr LogMessage kLogAcpDebugFramesEnabled{
    1558868719, LogLevel::kWarning, "LogAcpDebugFramesEnabled",
    "DRAV_ACP_DEBUG_FRAMES is enabled — ACP Debug logs may now contain full prompts, tool arguments, and file "
    "contents from every hosted Cursor session. Disable in any shared or persistently-logged environment."};

// The installed Codex version as "<program> --version" answers it, in up to
// 3 attempts of `attempt_limit` each (10 s unless a start-up's test sets it);
// the daemon's stop (`stopping`) ends the attempt running, with its child,
// and starts no other.
class ProbedCodexVersion final : public ICodexVersionSource {
 public:
  static constexpr int kAttempts = 3;
  static constexpr std::chrono::milliseconds kAttemptLimit{10000};

  ProbedCodexVersion(std::string program, std::chrono::milliseconds attempt_limit, CancelToken stopping)
      : program_(std::move(program)), attempt_limit_(attempt_limit), stopping_(std::move(stopping)) {}
  std::optional<std::string> InstalledVersion() const override;
  const std::string& Program() const { return program_; }

 private:
  const std::string program_;
  const std::chrono::milliseconds attempt_limit_;
  const CancelToken stopping_;
};

// How long one attempt of a start-up version probe may take: kAttemptLimit,
// or what DRAV_DEBUG_STARTUP_VERSION_ATTEMPT_MS says in a debug build (a
// test that holds a program until it releases it).
std::chrono::milliseconds StartupVersionAttemptLimit();

// What the start-up decided at once: the accounts snapshot the probes use.
struct StartupVendorDecisions {
  std::shared_ptr<const AccountsSnapshotDto> accounts;
};

struct StartupVendorInputs {
  const RuntimeFactoryList& factories;
  // Rebuilt here, whose Codex accounts the catalogs are probed with; null:
  // the catalogs are probed without accounts.
  AccountsPublisher* accounts;
};

// Commits the start-up Codex transport (generation 1) into
// config.vendors.codex_resolution. Unreadable experimental settings are recorded in
// config's ExperimentalSettingsError and give an inactive resolution that
// carries the reason.
void CommitStartupCodexResolution(DaemonConfig& config, const ICodexVersionSource& version);

// What follows from which vendor programs are found, without running any
// of them: the supported, review and permission vendor sets, the unattended
// fingerprints and the account registry. Until the probes answer (below)
// nothing is offered for unattended launches and the classification counts
// as pending.
boost::asio::awaitable<StartupVendorDecisions> DecideStartupVendorsAsync(DaemonConfig& config,
                                                                         StartupVendorInputs inputs,
                                                                         StartupWatch& watch);

// The start-up's vendor probes, run beside the start-up so that neither the
// registration nor the control socket waits for a vendor program: beside
// the Codex transport's version probe, the launch checks of the vendors
// whose program must show it can host their launches and the reviewer
// floors (each beside the others), then the unattended classification that
// reads both; then the CLI versions and, beside them, the model catalogs
// with the accounts' catalogs. Every probe has its own bound. What each
// found is advertised by the registration when it is still to come, else
// by a capabilities update as it answers (answers that come together share
// one, see StartupAdvertisement), so that a hanging program holds only its
// own vendor; "vendors probed" is logged once they all answered and the
// last update went out.
struct StartupProbeInputs {
  RuntimeFactoryList factories;
  std::string state_directory;
  // The installed Codex version, or none.
  std::shared_ptr<const ICodexVersionSource> codex_version;
  std::shared_ptr<const AccountsSnapshotDto> accounts;
  // Measures the catalog probes' ceiling; it outlives the probes.
  const Clock& clock;
  // Set by the start-up once it began to connect.
  std::shared_ptr<const bool> connecting;
  // Sends the update; it outlives the probes.
  ICapabilityAdvertiser& advertiser;
  // Told once the reviewer floors are seeded, which the gated vendors'
  // launches wait for; it outlives the probes.
  StartupReviewerFloors& reviewer_floors;
  CancelToken stopping;
};
boost::asio::awaitable<void> ProbeStartupVendorsAsync(DaemonConfig& config, StartupProbeInputs inputs, Logger logger);

// Beside the start-up too: whether each headless vendor's program can
// start its runs; a change the registration may have missed goes out in a
// capabilities update. `prompts` and `refresh` outlive the check.
boost::asio::awaitable<void> CheckStartupHeadlessVendorsAsync(HeadlessPromptAnswers& prompts,
                                                              std::shared_ptr<const bool> connecting,
                                                              ICapabilityRefreshRequest& refresh, CancelToken stopping);

// Once services are starting: an unavailable Cursor and the frame-logging
// warning. The advertised identities and the withheld vendors are logged
// when the probes answered.
void LogStartupVendorDecisions(const Logger& logger, const DaemonConfig& config, const RuntimeFactoryList& factories);

}  // namespace drav
