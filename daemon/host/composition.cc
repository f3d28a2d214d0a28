#include "daemon/host/composition.h"

#include <stdexcept>
#include <system_error>

#include <boost/asio/io_context.hpp>

#include "core/http/credentials.h"
#include "core/store/daemon_store.h"
#include "daemon/host/daemon_http_services.h"
#include "daemon/host/legacy_prompt_files.h"
#include "daemon/hub/server_connection.h"

namespace drav {
namespace {

std::shared_ptr<IHostedService> Placeholder(const char* name) { return std::make_shared<PlaceholderService>(name); }

// The hub's bearer: the registered credential source's, none when it has
// none or fails.
TokenProvider HubTokenProvider(std::shared_ptr<ServiceCollection> services) {
  return [services = std::move(services)]() -> boost::asio::awaitable<std::optional<std::string>> {
    Result<CredentialState> state = co_await services->Get<ICredentialSource>()->ResolveAsync({});
    if (!state) co_return std::nullopt;
    co_return state->bearer;
  };
}

}  // namespace

// Registration order of the daemon's components. Rows whose subsystem is not
// built yet are comments; hosted services not built yet are placeholders that
// keep their place in the start and stop order.
DaemonComposition ComposeDaemon(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                ProfileOverrides overrides, MachineAuth machine) {
  DaemonComposition c;
  c.services = std::make_shared<ServiceCollection>();
  c.host = std::make_unique<ServiceHost>(LoggerFactory::Instance().CreateLogger("drav.Host"));
  ServiceHost& host = *c.host;

  // 1-8: DaemonStore, ConfigRoot, ProfileContext, UserHome, DaemonConfig,
  // HarnessRegistry, DaemonLock, StopCause: built before the host, held by
  // the start-up (PreparedStart and the lifecycle).
  // 9: the daemon's HTTP services, whose clients run on this loop.
  const auto* loop = executor.target<boost::asio::io_context::executor_type>();
  if (loop == nullptr) throw std::logic_error("the daemon's components need an io_context executor");
  c.services->AddInstance(std::shared_ptr<boost::asio::io_context>(std::shared_ptr<void>(), &loop->context()));
  AddDaemonHttp(*c.services, *config.config_root, config, std::move(overrides), std::move(machine));
  // 10: ServerConnection, whose bearer comes from the process's credential
  // source.
  {
    ServerConnectionOptions options;
    options.access_token_provider = HubTokenProvider(c.services);
    auto connection = std::make_shared<ServerConnection>(executor, config, std::move(options));
    // Start-up binding of the command lane, until the orchestrator exists.
    if (config.daemon_epoch) c.command_lane = InterimCommandLane::Bind(executor, *connection, config);
    c.server_connection = std::move(connection);
  }
  // 11: the clock: SystemClock().
  // 12-18: LaunchConsentStore, LaunchConsentDecisionLog
  //   ("consent-decisions.jsonl", 1 MiB), LaunchConsentGate,
  //   LaunchConsentBroker, ILaunchConsentPrompter, LaunchConsentIpc,
  //   DaemonSettingsIpc.
  // 19-21: AdmissionFence, AdmissionFenceIpc, DaemonShutdownIpc.
  // 22-24: PermissionPromptBroker, PermissionIpc, PermissionDecisionLog
  //   ("permission-decisions.jsonl", 1 MiB).
  // 25-28: PolicySnapshotProvider, PolicyJudgeGateway, DaemonStatusNotifier,
  //   DaemonStatusIpc.
  // 29-30: ILoopbackPortSource, LocalPermissionBridge.
  host.Add(Placeholder("LocalPermissionBridge"));  // 31
  // 32-36: UnixSpawnerThread, IPtyProcessFactory, ISnapshotBarrier,
  //   WorktreeManager, RepoMatcher.
  // 37: HTTP client "Attachments"; then the legacy prompt-file sweep, whose
  // failure fails the start-up.
  if (auto swept = LegacyPromptFiles::Sweep(config.store->StateDirectory(config.name)); !swept) {
    throw std::system_error(swept.error().system, swept.error().message);
  }
  // 38-53: launchers and hosted-agent runtime factories.
  // 54-57: DaemonRecorder, AgentOrchestrator, EvalContextCache, EvalRunner.
  // 58-63: headless harnesses, HeadlessRunRoot, HeadlessPromptRunner.
  // 64-69: RestartState, restart strategies, IRestartStrategy (by
  //   SupervisionDetector), RestartCoordinator.
  host.Add(Placeholder("RestartCoordinator"));           // 70
  host.Add(Placeholder("DaemonHeartbeat"));              // 71
  host.Add(Placeholder("VendorCliWatcher"));             // 72-73
  host.Add(Placeholder("AgentDiscoveryRefresh"));        // 74
  host.Add(Placeholder("AccountsPublisher"));            // 75-76
  // 77-78: AccountsIpc, AccountReadingSink.
  host.Add(Placeholder("AccountRefresher"));             // 79-80
  host.Add(Placeholder("ExperimentalSettingsWatcher"));  // 81-82
  host.Add(Placeholder("RepoStoreWatcher"));             // 83-84
  // 85-86: ModAttachments, SteeringEndpoint.
  host.Add(Placeholder("SteeringSwitch"));  // 87-88
  // 89-90: the control socket and its start-up responder, which answers
  // until the control server takes the socket over.
  c.control_socket = std::make_unique<LocalControlSocket>(config.store->File(config.name, DaemonFileKind::kSocket));
  c.starting_control = std::make_unique<StartingLocalControl>(
      executor, StartingIdentity{config.version, config.name, config.instance_id},
      LoggerFactory::Instance().CreateLogger("drav.Control.StartingLocalControl"));
  host.Add(Placeholder("LocalControlServer"));      // 91-92
  host.Add(Placeholder("TranscriptJournalSweep"));  // 93-94
  host.Add(Placeholder("GrokBotWatcherService"));   // 95-97
  return c;
}

}  // namespace drav
