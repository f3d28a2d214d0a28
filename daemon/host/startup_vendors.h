#pragma once

// The start-up steps that decide which vendors the daemon offers: the Codex
// transport, the reviewer floors, the supported, review and unattended
// vendors with their advertised capabilities, and the model catalogs.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/logging/log.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/unattended_vendors.h"
#include "daemon/lifecycle/startup_watch.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/config/codex_transport_resolution.h"

namespace drav {

class AccountsPublisher;
class HeadlessPromptAnswers;
class ICapabilityRefreshRequest;
struct AccountsSnapshotDto;

inline constexpr LogMessage kLogAcpDebugFramesEnabled{
    1558868719, LogLevel::kWarning, "LogAcpDebugFramesEnabled",
    "DRAV_ACP_DEBUG_FRAMES is enabled — ACP Debug logs may now contain full prompts, tool arguments, and file "
    "contents from every hosted Cursor session. Disable in any shared or persistently-logged environment."};

// The installed Codex version as "<program> --version" answers it, in up to
// 3 attempts of 10 s each.
class ProbedCodexVersion final : public ICodexVersionSource {
 public:
  static constexpr int kAttempts = 3;
  static constexpr std::chrono::milliseconds kAttemptLimit{10000};

  explicit ProbedCodexVersion(std::string program) : program_(std::move(program)) {}
  std::optional<std::string> InstalledVersion() const override;
  const std::string& Program() const { return program_; }

 private:
  const std::string program_;
};

// What the later start-up log lines need of the decisions, and the
// accounts snapshot the catalogs are probed with.
struct StartupVendorDecisions {
  std::vector<UnattendedVendorStatus> statuses;
  std::shared_ptr<const AccountsSnapshotDto> accounts;
};

struct StartupVendorInputs {
  const RuntimeFactoryList& factories;
  // Rebuilt before the catalogs are probed, whose Codex accounts it gives;
  // null: the catalogs are probed without accounts.
  AccountsPublisher* accounts;
  std::string state_directory;
  // The installed Codex version, or none.
  std::shared_ptr<const ICodexVersionSource> codex_version;
  // Measures the catalog probes' ceiling; it outlives the step.
  const Clock& clock;
  // Where the floor seeding writes its lines (standard error).
  std::ostream& err;
};

// Commits the start-up Codex transport (generation 1) into
// config.vendors.codex_resolution. Unreadable experimental settings are recorded in
// config's ExperimentalSettingsError and give an inactive resolution that
// carries the reason.
void CommitStartupCodexResolution(DaemonConfig& config, const ICodexVersionSource& version);

// From the Codex transport to the account registry, entering the watch's
// steps on the way. Blocking probes run off the event loop.
boost::asio::awaitable<StartupVendorDecisions> DecideStartupVendorsAsync(DaemonConfig& config,
                                                                         StartupVendorInputs inputs,
                                                                         StartupWatch& watch, const Logger& logger);

// The start-up's model catalogs, probed while the daemon goes on starting
// and connects: a program that lists its models slowly, or never, delays
// nothing. What they found is advertised by the registration when it is
// still to come, else by a capabilities update once the probes answered or
// timed out.
struct StartupCatalogInputs {
  RuntimeFactoryList factories;
  std::shared_ptr<const AccountsSnapshotDto> accounts;
  // Measures the probes' ceiling; it outlives the probes.
  const Clock& clock;
  // Set by the start-up once it began to connect.
  std::shared_ptr<const bool> connecting;
  // Sends the update; it outlives the probes.
  ICapabilityRefreshRequest& refresh;
  CancelToken stopping;
};
boost::asio::awaitable<void> ProbeStartupCatalogsAsync(DaemonConfig& config, StartupCatalogInputs inputs,
                                                       Logger logger);

// Beside the start-up too: whether each headless vendor's program can
// start its runs; a change the registration may have missed goes out in a
// capabilities update. `prompts` and `refresh` outlive the check.
boost::asio::awaitable<void> CheckStartupHeadlessVendorsAsync(HeadlessPromptAnswers& prompts,
                                                              std::shared_ptr<const bool> connecting,
                                                              ICapabilityRefreshRequest& refresh,
                                                              CancelToken stopping);

// Once services are starting: the advertised identities, the withheld
// vendors, an unavailable Cursor and the frame-logging warning.
void LogStartupVendorDecisions(const Logger& logger, const DaemonConfig& config, const RuntimeFactoryList& factories,
                               const StartupVendorDecisions& decisions);

}  // namespace drav
