/*
 * Wires the control socket and the daemon's long-running lifecycle work to subsystems that are
 * already built. Small BackgroundService adapters give the restart coordinator, the heartbeat, the
 * orphan reaper and the control server a common way to run and stop. The route helpers map frame
 * types to lambdas that forward to the handler of the owning subsystem. BuildControlAndLifecycle
 * makes the parts in order of need, because later ones take references or raw pointers to earlier
 * ones, and returns them together so that those stay valid. It runs none of the services itself.
 */
#include "daemon/host/lifecycle_builder.h"

#include <algorithm>

#include "core/process/adopted_child_reaper.h"
#include "core/process/reparented_children.h"
#include "core/store/daemon_store.h"
#include "daemon/host/agent_control_routes.h"
#include "daemon/host/composition.h"
#include "daemon/host/debug_tick.h"
#include "daemon/host/null_parts.h"
#include "daemon/host/orchestrator_wiring.h"
#include "daemon/lifecycle/daemon_heartbeat.h"
#include "daemon/lifecycle/restart_strategies.h"
#include "daemon/lifecycle/supervision.h"
#include "daemon/orchestrator/handoff/handoff_probe.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/orchestrator/resume/boot_resume.h"
#include "daemon/orchestrator/resume/in_place_resume_probe.h"
#include "daemon/pty/child_reapers.h"
#include "daemon/steering/steering_switch.h"

namespace drav {
namespace {

// Lets the service host run and stop the control server. The server is held by shared pointer
// because the builder also returns it on its own in ControlAndLifecycle.
class LocalControlService final : public BackgroundService {
 public:
  LocalControlService(boost::asio::any_io_executor executor, std::shared_ptr<LocalControlServer> server)
      : BackgroundService(std::move(executor)), server_(std::move(server)) {}
  std::string_view Name() const override { return "LocalControlServer"; }
  boost::asio::awaitable<void> StopAsync() override {
    // This override replaces the base's stop, so the base has to be called by hand. It is awaited
    // to its end before the server's own StopAsync begins, so the two never overlap.
    co_await BackgroundService::StopAsync();
    co_await server_->StopAsync();
  }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override {
    // The daemon tests hold the step where the server takes the socket over
    // from the start-up responder.
    co_await DebugHold("DRAV_DEBUG_CONTROL_HANDOVER_HOLD", stopping);
    // Runs only once the hold has returned. `stopping` is not moved into the hold, because the
    // server needs the same token to learn of a stop, including one requested during the hold.
    co_await server_->RunAsync(stopping);
  }

 private:
  std::shared_ptr<LocalControlServer> server_;
};

// Passes the stop token to the coordinator and waits for it. The coordinator is shared because the
// shutdown handler and the control server are built on the same object: a restart or stop request
// has to reach the one that is running.
class RestartCoordinatorService final : public BackgroundService {
 public:
  RestartCoordinatorService(boost::asio::any_io_executor executor, std::shared_ptr<RestartCoordinator> coordinator)
      : BackgroundService(std::move(executor)), coordinator_(std::move(coordinator)) {}
  std::string_view Name() const override { return "RestartCoordinator"; }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override {
    co_await coordinator_->ExecuteAsync(stopping);
  }

 private:
  std::shared_ptr<RestartCoordinator> coordinator_;
};

// Owns its heartbeat by value, unlike the two adapters above, since nothing else in the builder
// uses it. The running coroutine works on the member, so the service has to outlive the run.
class HeartbeatService final : public BackgroundService {
 public:
  HeartbeatService(boost::asio::any_io_executor executor, DaemonHeartbeat heartbeat)
      : BackgroundService(std::move(executor)), heartbeat_(std::move(heartbeat)) {}
  std::string_view Name() const override { return "DaemonHeartbeat"; }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override { co_await heartbeat_.RunAsync(stopping); }

 private:
  DaemonHeartbeat heartbeat_;
};

// Information, not a warning: in both cases the text names, leaving the orphans alone is the
// intended result.
constexpr LogMessage kLogOrphansReapedElsewhere{
    1846617336, LogLevel::kInformation, "OrphansNotAdopted",
    "Orphans of the daemon's children are not adopted: reaping children belongs to someone else here (the daemon "
    "runs as pid 1, or SIGCHLD was not at its default when it started)"};
// A warning, because here the daemon was meant to reap and could not. {Error} takes the message of
// the code that ReparentedChildren::Adopt returned.
constexpr LogMessage kLogAdoptionFailed{
    1347913284, LogLevel::kWarning, "OrphanAdoptionFailed",
    "Orphans of the daemon's children are not adopted: the daemon could not become a child subreaper: {Error}"};

// Reaps the orphans the daemon adopted (main made it a child subreaper
// unless reaping belongs to someone else), and says once when it does not.
class AdoptedChildReaperService final : public BackgroundService {
 public:
  AdoptedChildReaperService(boost::asio::any_io_executor executor, const Clock& clock, Logger logger)
      : BackgroundService(std::move(executor)), reaper_(clock), logger_(std::move(logger)) {}
  std::string_view Name() const override { return "AdoptedChildReaper"; }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override {
    // Checked before Adopt, so a daemon that is not to reap makes no subreaper request here.
    // Returning ends the service's work, which is why the message appears once per run.
    if (ChildReapers::ReapedElsewhere()) {
      logger_.Log(kLogOrphansReapedElsewhere);
      co_return;
    }
    // Asking again is harmless and tells why it failed in main.
    if (std::error_code error = ReparentedChildren::Adopt()) {
      // An error code converts to true when it is non-zero, so this branch is the failure; a zero
      // code falls through to the reaper.
      logger_.Log(kLogAdoptionFailed, error.message());
      co_return;
    }
    // Reached only when the reaping is this process's own and Adopt reported no error.
    co_await reaper_.RunAsync(stopping);
  }

 private:
  AdoptedChildReaper reaper_;
  Logger logger_;
};

// The handoff and resume probes' rows.
void AddProbeRoutes(ControlRoutes& routes, const DaemonComposition& c) {
  // The lambdas copy the handler pointer out of `c`, so a route does not use the composition
  // reference after this function returns. They are not coroutines themselves: they return the
  // handler's awaitable and move the text, connection and token on to it. With AddText the handler
  // receives the payload as a string.
  routes.AddText(FrameType::kHandoffProbe,
                 [probe = c.worktrees.handoff_probe](std::string text, std::shared_ptr<ControlConnection> connection,
                                                     CancelToken token) {
                   return probe->HandleProbeAsync(std::move(text), std::move(connection), std::move(token));
                 });
  routes.AddText(FrameType::kHandoffOutcomeQuery,
                 [probe = c.worktrees.handoff_probe](std::string text, std::shared_ptr<ControlConnection> connection,
                                                     CancelToken token) {
                   return probe->HandleOutcomeQueryAsync(std::move(text), std::move(connection), std::move(token));
                 });
  // The resume probe belongs to orchestration, while the handoff probe above comes with the
  // worktrees.
  routes.AddText(FrameType::kResumeProbe,
                 [probe = c.orchestration.resume_probe](std::string text, std::shared_ptr<ControlConnection> connection,
                                                        CancelToken token) {
                   return probe->HandleProbeAsync(std::move(text), std::move(connection), std::move(token));
                 });
}

// The consent prompts' and rules' rows.
void AddConsentRoutes(ControlRoutes& routes, const DaemonComposition& c) {
  // Both subscribe versions get the same handler. The frame, and with it its type, is not passed
  // on, so a difference between the versions would need an extra argument, as in the resolve rows
  // below.
  for (FrameType type : {FrameType::kConsentSubscribe, FrameType::kConsentSubscribeV2}) {
    routes.Add(type, [consent = c.permissions.consent_ipc](LocalFrame, std::shared_ptr<ControlConnection> connection,
                                                           CancelToken token) {
      return consent->HandleSubscribeAsync(std::move(connection), std::move(token));
    });
  }
  for (FrameType type : {FrameType::kConsentResolve, FrameType::kConsentResolveV2}) {
    // A text handler is not told the frame type, so the difference is fixed per route:
    // kConsentResolve captures false, kConsentResolveV2 captures true. The capture is by value
    // because this variable ends with each pass of the loop.
    const bool prompt_id_required = type == FrameType::kConsentResolveV2;
    routes.AddText(type, [consent = c.permissions.consent_ipc, prompt_id_required](
                             std::string text, std::shared_ptr<ControlConnection> connection, CancelToken token) {
      return consent->HandleResolveAsync(std::move(text), std::move(connection), std::move(token), prompt_id_required);
    });
  }
  // Add instead of AddText, because the handler takes no text: the frame is dropped unread and
  // only the connection and token go on.
  routes.Add(FrameType::kConsentRulesGet,
             [consent = c.permissions.consent_ipc](LocalFrame, std::shared_ptr<ControlConnection> connection,
                                                   CancelToken token) {
               return consent->HandleRulesGetAsync(std::move(connection), std::move(token));
             });
  routes.AddText(FrameType::kConsentRulesPut,
                 [consent = c.permissions.consent_ipc](std::string text, std::shared_ptr<ControlConnection> connection,
                                                       CancelToken token) {
                   return consent->HandleRulesPutAsync(std::move(text), std::move(connection), std::move(token));
                 });
  // The two put versions part at the method called here, not by a flag as the resolve versions do.
  routes.AddText(FrameType::kConsentRulesPutV2,
                 [consent = c.permissions.consent_ipc](std::string text, std::shared_ptr<ControlConnection> connection,
                                                       CancelToken token) {
                   return consent->HandleRulesPutV2Async(std::move(text), std::move(connection), std::move(token));
                 });
}

// The rows of the daemon's own state: its status, admission fence,
// shutdown, settings and steering switch.
void AddDaemonRoutes(ControlRoutes& routes, const DaemonComposition& c,
                     const std::shared_ptr<DaemonShutdownIpc>& shutdown_ipc,
                     const std::shared_ptr<DaemonSettingsIpc>& settings_ipc) {
  routes.Add(
      FrameType::kStatusSubscribe,
      [status = c.local.status_ipc](LocalFrame, std::shared_ptr<ControlConnection> connection, CancelToken token) {
        return status->HandleSubscribeAsync(std::move(connection), std::move(token));
      });
  routes.AddText(
      FrameType::kAdmissionFenceAcquire,
      [fence = c.local.fence_ipc](std::string text, std::shared_ptr<ControlConnection> connection, CancelToken token) {
        return fence->HandleAcquireAsync(std::move(text), std::move(connection), std::move(token));
      });
  // The shutdown and settings handlers come in as arguments because BuildControlAndLifecycle makes
  // them itself and they are not part of `c`. The captures copy the shared pointers, so the routes
  // help keep both alive.
  routes.AddText(
      FrameType::kShutdown,
      [shutdown = shutdown_ipc](std::string text, std::shared_ptr<ControlConnection> connection, CancelToken token) {
        return shutdown->HandleAsync(std::move(text), std::move(connection), std::move(token));
      });
  routes.AddText(
      FrameType::kDaemonSettingsPut,
      [settings = settings_ipc](std::string text, std::shared_ptr<ControlConnection> connection, CancelToken token) {
        return settings->HandlePutAsync(std::move(text), std::move(connection), std::move(token));
      });
  routes.AddText(FrameType::kSteeringSet,
                 [steering = c.steering.steering_switch](
                     std::string text, std::shared_ptr<ControlConnection> connection, CancelToken token) {
                   return steering->HandleSetAsync(std::move(text), std::move(connection), std::move(token));
                 });
}

// The permission prompts' rows.
void AddPermissionRoutes(ControlRoutes& routes, const DaemonComposition& c) {
  // Subscribing passes no payload on, so the frame is dropped; resolving, below, forwards its text
  // for the handler to read.
  routes.Add(FrameType::kPermissionSubscribe,
             [permissions = c.permissions.permission_ipc](LocalFrame, std::shared_ptr<ControlConnection> connection,
                                                          CancelToken token) {
               return permissions->HandleSubscribeAsync(std::move(connection), std::move(token));
             });
  routes.AddText(FrameType::kPermissionResolve,
                 [permissions = c.permissions.permission_ipc](
                     std::string text, std::shared_ptr<ControlConnection> connection, CancelToken token) {
                   return permissions->HandleResolveAsync(std::move(text), std::move(connection), std::move(token));
                 });
}

// The rows of every request but the server's own three (hello, restart,
// agent resume). A request whose owner is not built is answered as such.
ControlRoutes BuildControlRoutes(const DaemonComposition& c, const std::shared_ptr<DaemonShutdownIpc>& shutdown_ipc,
                                 const std::shared_ptr<DaemonSettingsIpc>& settings_ipc) {
  ControlRoutes routes;
  // Has to come before the real rows, since a later row for the same type takes the placeholder's
  // place. kAccountsSubscribe, for example, gets a placeholder here and its handler further down.
  // The consent, daemon and permission types are not listed, because their rows are added
  // unconditionally.
  for (FrameType type :
       {FrameType::kSpawn, FrameType::kAttach, FrameType::kList, FrameType::kStop, FrameType::kStopV2,
        FrameType::kSendText, FrameType::kSendTextWithAttachments, FrameType::kAttachWithRuntime,
        FrameType::kAgentSession, FrameType::kAccountsSubscribe, FrameType::kSessionRename, FrameType::kHandoffProbe,
        FrameType::kHandoffOutcomeQuery, FrameType::kResumeProbe, FrameType::kRecordSource, FrameType::kFinishSource,
        FrameType::kDisableSession, FrameType::kRecordTerminalSource, FrameType::kAgentCommands}) {
    routes.AddNotServedYet(type);
  }
  // Replaces the placeholders of the agent requests it serves.
  AddAgentControlRoutes(routes, *c.local.local_control);
  // Takes over the placeholders of the handoff probe, the handoff outcome query and the resume
  // probe.
  AddProbeRoutes(routes, c);
  routes.Add(FrameType::kAccountsSubscribe,
             [ipc = c.accounts.ipc](LocalFrame, std::shared_ptr<ControlConnection> connection, CancelToken token) {
               return ipc->HandleSubscribeAsync(std::move(connection), std::move(token));
             });
  AddConsentRoutes(routes, c);
  AddDaemonRoutes(routes, c, shutdown_ipc, settings_ipc);
  AddPermissionRoutes(routes, c);
  return routes;
}

}  // namespace

// Order of construction: the strategy before the coordinator that takes it over, the coordinator
// before the shutdown handler, its service and the server, and the settings and shutdown handlers
// before the routes that capture them. config.paths.store must hold a value, since it is
// dereferenced for the coordinator and for the socket path, and `built` must already have its hub,
// orchestration and local control parts.
ControlAndLifecycle BuildControlAndLifecycle(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                             ServiceHost& host, StopCause& stop_cause, const DaemonComposition& built) {
  auto settings_ipc = std::make_shared<DaemonSettingsIpc>(
      config, *built.hub.status_notifier, LoggerFactory::Instance().CreateLogger("drav.Control.DaemonSettingsIpc"),
      built.hub.capability_requests);
  // The restart strategy is the supervisor's (SupervisionDetector); the
  // coordinator reads the orchestrator's agents. The vendor CLI watcher that
  // tells newly installed programs is not built: nothing counts as newly
  // installed.
  auto restart_state = std::make_shared<RestartState>();
  // Given to both the restart strategy and the shutdown handler, so a restart and a requested stop
  // work on the same host and the same stop cause.
  const RestartHost restart_host{host, stop_cause};
  // Compares whole arguments: `--log-file` followed by a path as a separate argument gives true,
  // while a single `--log-file=/tmp/d.log` gives false.
  const bool has_log_file =
      std::find(config.start.args.begin(), config.start.args.end(), "--log-file") != config.start.args.end();
  // Detection gets the name as DaemonStore::Sanitize returns it; the coordinator, the heartbeat
  // and the socket path below are given config.hub.name as configured.
  const SupervisionKind kind = SupervisionDetector::DetectCurrent(DaemonStore::Sanitize(config.hub.name), has_log_file);
  auto strategy = MakeRestartStrategy(kind, *restart_state, config, built.hub.client_secret, restart_host,
                                      LoggerFactory::Instance().CreateLogger("drav.Lifecycle.RestartStrategy"));
  // Const, so only the const accessors for the table and the admission can be used: wiring the
  // restart does not change the agents through this reference.
  const AgentOrchestrator& orchestrator = *built.orchestration.orchestrator;
  // Takes the strategy over by move, so `strategy` must not be used afterwards. Options is filled
  // with designated initializers, which C++ accepts only in the order the fields are declared, so
  // a new field has to be placed accordingly.
  auto restart_coordinator = std::make_shared<RestartCoordinator>(
      RestartCoordinator::Options{.store = *config.paths.store,
                                  .name = config.hub.name,
                                  .running_version = config.hub.version,
                                  .startup_stat = config.paths.binary_at_start,
                                  .program_path = config.paths.process_path,
                                  .max_turn_wait = config.agents.restart_turn_wait,
                                  .tick = DebugTick("DRAV_DEBUG_RESTART_TICK_MS", RestartCoordinator::kTick)},
      std::move(strategy), MakeShared<OrchestratorRestartWorkload>(orchestrator.Table(), orchestrator.Admission()),
      MakeShared<NoVendorInstallWatch>(), SystemClock(),
      LoggerFactory::Instance().CreateLogger("drav.Lifecycle.RestartCoordinator"));
  auto shutdown_ipc = std::make_shared<DaemonShutdownIpc>(
      *restart_coordinator, built.orchestration.end_agents_on_shutdown, restart_host,
      LoggerFactory::Instance().CreateLogger("drav.Control.DaemonShutdownIpc"));
  // Copies the shared pointer instead of moving it, because the control server and the returned
  // struct still need `restart_coordinator`.
  Shared<IHostedService> restart_service = MakeShared<RestartCoordinatorService>(executor, restart_coordinator);
  Shared<IHostedService> heartbeat_service = MakeShared<HeartbeatService>(
      executor,
      DaemonHeartbeat(config.paths.store.has_value() ? std::optional<DaemonStore>(*config.paths.store) : std::nullopt,
                      config.hub.name, LoggerFactory::Instance().CreateLogger("drav.Lifecycle.DaemonHeartbeat")));
  Shared<IHostedService> adopted_child_reaper_service = MakeShared<AdoptedChildReaperService>(
      executor, SystemClock(), LoggerFactory::Instance().CreateLogger("drav.Process.AdoptedChildReaper"));
  // On the heap because the server is given the socket by dereference: moving the unique_ptr into
  // the result leaves the object at the same address.
  auto control_socket =
      std::make_unique<LocalControlSocket>(config.paths.store->File(config.hub.name, DaemonFileKind::kSocket));
  // Carries the same version, name and instance id as the server's identity below, so a client
  // meets the same daemon before and after the hand-over. Change the two together.
  auto starting_control = std::make_unique<StartingLocalControl>(
      executor, StartingIdentity{config.hub.version, config.hub.name, config.hub.instance_id},
      LoggerFactory::Instance().CreateLogger("drav.Control.StartingLocalControl"));
  LocalControlServer::Options control;
  // The last value is true only when a recorder was built and the setting asks for it. With
  // record_hosted_claude on but no recorder, the server's identity says false.
  control.identity = {config.hub.version, config.hub.name, config.hub.instance_id,
                      built.recording.recording != nullptr && config.recording.record_hosted_claude};
  control.routes = BuildControlRoutes(built, shutdown_ipc, settings_ipc);
  // The start-up responder and the boot resume go in as raw pointers, which keep nothing alive.
  // Their owners, the returned struct and `built`, have to outlast the server's use of them.
  auto control_server = std::make_shared<LocalControlServer>(
      executor, *control_socket, starting_control.get(), std::move(control), *restart_coordinator,
      built.boot.boot_resume.get(), LoggerFactory::Instance().CreateLogger("drav.Control.LocalControlServer"));
  Shared<IHostedService> control_service = MakeShared<LocalControlService>(executor, control_server);
  // Members are destroyed in reverse order of declaration, so the struct lets go of the control
  // service and server before the start-up responder, the socket and the coordinator they were
  // built on. Designated initializers must follow that same declaration order, so reordering the
  // fields in the header affects this list and the teardown alike.
  return ControlAndLifecycle{.settings_ipc = std::move(settings_ipc),
                             .restart_state = std::move(restart_state),
                             .restart_coordinator = std::move(restart_coordinator),
                             .shutdown_ipc = std::move(shutdown_ipc),
                             .control_socket = std::move(control_socket),
                             .starting_control = std::move(starting_control),
                             .control_server = std::move(control_server),
                             .restart_service = std::move(restart_service),
                             .heartbeat_service = std::move(heartbeat_service),
                             .adopted_child_reaper_service = std::move(adopted_child_reaper_service),
                             .control_service = std::move(control_service)};
}

}  // namespace drav
