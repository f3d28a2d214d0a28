#pragma once

// The composition root: every component of the running daemon, built in one
// place and in one order.

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/config/profile_resolution.h"
#include "core/harness/harness_registry.h"
#include "core/http/machine_auth.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/accounts_wiring.h"
#include "daemon/host/agent_run_builder.h"
#include "daemon/host/evaluation_builder.h"
#include "daemon/host/headless_builder.h"
#include "daemon/host/hub_link_builder.h"
#include "daemon/host/lifecycle_builder.h"
#include "daemon/host/local_control_builder.h"
#include "daemon/host/made_parts.h"
#include "daemon/host/orchestrator_builder.h"
#include "daemon/host/permissions_builder.h"
#include "daemon/host/recording_builder.h"
#include "daemon/host/runtimes_builder.h"
#include "daemon/host/service_host.h"
#include "daemon/host/steering_builder.h"
#include "daemon/host/vendor_watch_services.h"
#include "daemon/host/worktrees_builder.h"
#include "daemon/lifecycle/stop_cause.h"
#include "daemon/orchestrator/agent_process_recovery.h"

namespace drav {

class BootResume;

// What each subsystem's builder made, in the order they are built: a part
// is built after what it depends on, and goes before it.
struct DaemonComposition {
  std::unique_ptr<ServiceHost> host;
  // The hosted agents' state and readings; the hub link reaches them.
  HostedAgents agents;
  HubLink hub;
  PermissionsAndPolicy permissions;
  WorktreesAndResume worktrees;
  Steering steering;
  RecordingAndSpools recording;
  // Pid records, marker candidates, the resolved-candidates ledger, the
  // orphan reaper and the kill quarantine; the orchestrator takes over the
  // recovery that start-up runs first.
  std::unique_ptr<AgentProcessRecovery> process_recovery;
  RuntimesAndVendors runtimes;
  // The vendor CLI watcher and the agent discovery refresh.
  VendorWatch vendor_watch;
  // The accounts snapshot, its subscription and the account refresher.
  AccountServices accounts;
  HeadlessAndCatalogs catalogs;
  EvaluationRuns evaluations;
  Orchestration orchestration;
  BootResumeRun boot;
  AgentRuns runs;
  LocalControl local;
  // Built last, from the parts above it: always there once the composition
  // is returned.
  std::optional<ControlAndLifecycle> control;
  DRAV_MADE_PARTS(host, agents, hub, permissions, worktrees, steering, recording, process_recovery, runtimes,
                  vendor_watch, accounts, catalogs, evaluations, orchestration, boot, runs, local, control)
};

// The daemon runs on `loop`, which outlives the composition. The settings
// request changes `config` while the daemon runs. `stop_cause` receives why
// a stop or restart request stops the daemon. Fails when a step the
// start-up depends on fails (the legacy prompt-file sweep).
// `harnesses` is the registry start-up built; `agent_path` the PATH start-up
// captured, refreshed while the daemon runs.
Result<DaemonComposition> ComposeDaemon(boost::asio::io_context& loop, const DaemonConfig& config,
                                        Shared<const HarnessRegistry> harnesses,
                                        Shared<AgentPathEnvironment> agent_path, StopCause& stop_cause,
                                        ProfileOverrides overrides = {}, MachineAuth machine = {});

// Runs the boot resume once the server is connected, and holds the host's
// stop until that run ended.
class BootResumeService final : public IHostedService {
 public:
  BootResumeService(boost::asio::any_io_executor executor, std::shared_ptr<BootResume> resume);
  std::string_view Name() const override { return "BootResume"; }
  boost::asio::awaitable<void> StartAsync(CancelToken) override;
  // Waits for a run begun to end; it ends on the host's stop token.
  boost::asio::awaitable<void> StopAsync() override;
  // Starts the run (once); `stopping` ends it.
  void Begin(CancelToken stopping);

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<BootResume> resume_;
  std::shared_ptr<SharedResult<bool>> running_;
};

}  // namespace drav
