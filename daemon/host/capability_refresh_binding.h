#pragma once

// The capability refresh run as the daemon runs it: the start-up's own
// vendor steps (reviewer floors, unattended classification, CLI versions)
// as its ports, and the hub connection's capabilities update as its send.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/accounts/accounts_snapshot_source.h"
#include "core/async/cancellation.h"
#include "core/async/event.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "daemon/config/daemon_config.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/headless/cli_model_list_probe.h"
#include "daemon/headless/vendor_cli_watcher.h"
#include "daemon/host/service_host.h"
#include "daemon/hub/server_connection.h"
#include "daemon/lifecycle/daemon_status_ipc.h"
#include "daemon/orchestrator/reports/capability_refresh.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

struct CapabilityRefreshBindingInputs {
  RuntimeFactoryList factories;
  // Where the reviewer floors are seeded (the daemon's state directory).
  std::string state_directory;
  // Sends the configuration's capabilities to the server; the run fails its
  // send once the connection is gone.
  std::weak_ptr<ServerConnection> connection;
  // Ends the run's probes.
  CancelToken shutdown;
};

// The capabilities update over the hub connection; it fails once the
// connection is gone.
class ConnectionCapabilityAdvertiser final : public ICapabilityAdvertiser {
 public:
  explicit ConnectionCapabilityAdvertiser(std::weak_ptr<ServerConnection> connection)
      : connection_(std::move(connection)) {}
  boost::asio::awaitable<Result<void>> AdvertiseAsync() override;

 private:
  std::weak_ptr<ServerConnection> connection_;
};

// One ask for the refresh run, as a caller made it.
struct CapabilityRefreshAsk {
  enum class Kind { kRefresh, kDiscovery, kModelProbe };
  Kind kind = Kind::kRefresh;
  // The reason of a refresh; the vendor of a model probe.
  std::string text;
  bool force = false;
  bool probe_all = false;
  bool rediscover = false;
};

// Where callers built before the run ask for refreshes: each ask waits here,
// in order, until the run's forwarding service (built with the run, see
// CapabilityRefreshForwarding) takes it. Loop-only.
class CapabilityRefreshRequests final : public ICapabilityRefreshRequest,
                                        public IModelProbeFollowUp,
                                        public IAdvertisementReprobe {
 public:
  explicit CapabilityRefreshRequests(boost::asio::any_io_executor executor) : waiting_(std::move(executor)) {}
  void Refresh(std::string reason, bool force, bool probe_all, bool rediscover);
  void RequestRefresh(std::string_view reason, bool force) override {
    Refresh(std::string(reason), force, false, false);
  }
  // The next run probes `vendor`'s catalog.
  void ProbeAgain(const std::string& vendor) override;
  // A run that probes the vendor programs and their catalogs again.
  void Reprobe(std::string reason) override { Refresh(std::move(reason), false, true, false); }
  // Asks for a run when the vendors found installed differ from those
  // advertised.
  void RefreshAgentDiscovery();

  // The asks made since the last take, in order; waits for one when there is
  // none. Empty once `cancel` fired.
  boost::asio::awaitable<std::vector<CapabilityRefreshAsk>> TakeAsync(CancelToken cancel);

 private:
  void Ask(CapabilityRefreshAsk ask);

  std::vector<CapabilityRefreshAsk> asks_;
  Event waiting_;
};

// Hands each ask made of `requests` to the refresh run `pass`, from its start
// until its stop; asks still waiting at the stop are dropped.
class CapabilityRefreshForwarding final : public BackgroundService {
 public:
  CapabilityRefreshForwarding(boost::asio::any_io_executor executor, Shared<CapabilityRefreshRequests> requests,
                              std::shared_ptr<CapabilityRefreshPass> pass)
      : BackgroundService(std::move(executor)), requests_(std::move(requests)), pass_(std::move(pass)) {}
  std::string_view Name() const override { return "CapabilityRefreshForwarding"; }
  // Once no ask is handed on any more, the run going is awaited: it follows
  // the daemon's stop, and what it started ends with it.
  boost::asio::awaitable<void> StopAsync() override;

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override;

 private:
  Shared<CapabilityRefreshRequests> requests_;
  // The pass BindCapabilityRefresh made, never null.
  std::shared_ptr<CapabilityRefreshPass> pass_;
};

// The refresh's sources and steps as the daemon has them: the vendor sets,
// the Codex transport's inputs and the start-up's own vendor steps (blocking
// steps run on the pool) over the configuration; the capabilities update
// over the hub connection, which fails once the connection is gone; the
// status notifier woken after an applied change; the published accounts
// snapshot, whose Codex accounts have their catalogs probed.
class DaemonCapabilityRefreshSteps final : public ICapabilityRefreshSources, public ICapabilityRefreshSteps {
 public:
  // `config` and `accounts` outlive the steps.
  DaemonCapabilityRefreshSteps(const DaemonConfig& config, RuntimeFactoryList factories, std::string state_directory,
                               std::weak_ptr<ServerConnection> connection, DaemonStatusNotifier& notifier,
                               const IAccountsSnapshotSource& accounts, CancelToken shutdown);

  std::vector<std::string> AvailableVendors() const override;
  std::vector<std::string> SupportedVendors() const override { return config_.live().SupportedVendors(); }
  bool StartingClassificationPending() const override { return config_.vendors.startup_unattended_classification_pending; }
  CodexTransportResolution StartingResolution() const override { return config_.vendors.codex_resolution; }
  ExperimentalSettingsRead ReadSettings() const override { return config_.ReadExperimentalSettings(); }
  std::optional<std::string> CodexVersion() const override;
  bool CodexByDefault() const override { return config_.vendors.codex_app_server_by_default; }
  void Pulse() override { notifier_.Pulse(); }

  std::vector<std::string> PrReviewVendors(const RuntimeFactoryList& factories) const override;
  boost::asio::awaitable<Classification> ClassifyUnattendedAsync(const RuntimeFactoryList& factories) override;
  boost::asio::awaitable<std::vector<UnattendedVendorCapability>> VersionsAsync(
      const RuntimeFactoryList& factories, std::vector<std::string> unattended, CodexTransportResolution codex,
      std::optional<std::vector<UnattendedVendorCapability>> previous) override;
  std::shared_ptr<const AccountsSnapshotDto> Accounts() const override { return accounts_.Current(); }
  boost::asio::awaitable<Result<void>> AdvertiseAsync() override;

 private:
  const DaemonConfig& config_;
  const RuntimeFactoryList factories_;
  const std::string state_directory_;
  ConnectionCapabilityAdvertiser advertiser_;
  DaemonStatusNotifier& notifier_;
  const IAccountsSnapshotSource& accounts_;
  // The daemon's stop ends a Codex version probe of a refresh.
  const CancelToken shutdown_;
};

// `config`, `notifier` (pulsed after an applied change) and `accounts`
// outlive the pass. The Codex transport starts from the one the start-up commits into
// `config` before the first run.
std::shared_ptr<CapabilityRefreshPass> BindCapabilityRefresh(boost::asio::any_io_executor executor,
                                                             const DaemonConfig& config,
                                                             CapabilityRefreshBindingInputs inputs,
                                                             DaemonStatusNotifier& notifier,
                                                             const IAccountsSnapshotSource& accounts, Logger logger);

}  // namespace drav
