/*
 * Assembles the vendors' runtime factories into one list, from the hub, permission and worktree
 * parts made before it. The builder first registers the terminal services, since the Claude Code
 * and Codex factories fetch the terminal factory from that collection, and then appends the
 * factories in a fixed order. Each vendor's helper creates what its own factory needs and passes
 * on the shared parts, such as the policy judge, the prompts and the process runner. The stop
 * token is handed to the version and program probes, so that the daemon's stop reaches them.
 */
#include "daemon/host/runtimes_builder.h"

#include "core/harness/hosted_agent.h"
#include "core/harness/vendor_tables/vendor_harnesses.h"
#include "daemon/acp/runtime/kiro/kiro_mcp_surface_monitor.h"
#include "daemon/host/acp_launch_parts.h"
#include "daemon/host/acp_launch_wiring.h"
#include "daemon/host/acp_runtime_factories.h"
#include "daemon/host/pty_launch_parts.h"
#include "daemon/host/startup_vendors.h"
#include "daemon/pty/unix_pty_process.h"
#include "daemon/pty/unix_spawner_thread.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"
#include "daemon/vendors/antigravity/antigravity_hosted_agent_runtime_factory.h"
#include "daemon/vendors/antigravity/antigravity_model_list.h"
#include "daemon/vendors/claude/claude_launcher.h"
#include "daemon/vendors/codex/codex_reviewer_model_resolver.h"
#include "daemon/vendors/codex/launch/codex_app_server_runtimes.h"
#include "daemon/vendors/codex/launch/codex_hosted_agent_runtime_factory.h"
#include "daemon/vendors/codex/launch/codex_launcher.h"
#include "daemon/vendors/codex/launch/codex_reviewer_mcp_isolation.h"
#include "daemon/vendors/muse/muse_hosted_agent_runtime_factory.h"
#include "daemon/vendors/muse/muse_permission_route.h"
#include "daemon/vendors/pi/pi_rpc_hosted_agent_runtime_factory.h"
#include "daemon/worktrees/worktree_manager.h"
#include "recording/redaction/secret_line_redactor.h"

namespace drav {
namespace {

// The factory over the spawner thread, which keeps the thread alive while
// it is held, and the one reader of every terminal.
class SpawnerKeepingPtyFactory final : public IPtyProcessFactory {
 public:
  // The inner factory is built from the member spawner_, because the argument has already been
  // moved from at that point.
  SpawnerKeepingPtyFactory(Shared<UnixSpawnerThread> spawner, Shared<UnixPtyReader> reader)
      : spawner_(std::move(spawner)), factory_(*spawner_, std::move(reader), SystemClock()) {}
  // Hands back the inner factory's awaitable as it is, so nothing here keeps this object alive
  // during a spawn. The caller has to hold it until the wait ends.
  boost::asio::awaitable<Result<Shared<IPtyProcess>>> SpawnAsync(PtySpawnOptions options) override {
    return factory_.SpawnAsync(std::move(options));
  }

 private:
  // Declared before factory_, which is built over this thread: members are destroyed in reverse
  // order, so the factory goes first.
  Shared<UnixSpawnerThread> spawner_;
  UnixPtyProcessFactory factory_;
};

// The pseudo-terminal children start from one thread, started here and
// disposed by the teardown's "spawner-retire" step. Their output is read by
// one more thread, which ends once the last terminal and the factory let go.
void AddPseudoTerminals(ServiceCollection& services) {
  // The terminal factory registered below fetches this same object, so the collection and the
  // factory share one spawner thread.
  services.AddInstance(MakeShared<UnixSpawnerThread>());
  services.AddSingleton<IPtyProcessFactory>([](const ServiceCollection& services) {
    // The reader is handed straight to the factory and is not registered, so the collection holds
    // no reference of its own that would keep the reading thread going.
    return MakeShared<SpawnerKeepingPtyFactory>(services.Get<UnixSpawnerThread>(), MakeShared<UnixPtyReader>());
  });
}

// Codex runs on a pseudo-terminal through its launcher, or over its
// app-server, whose children ask the person through the server's
// interaction relay and the launch's policy through the hosted seam.
std::shared_ptr<IHostedAgentRuntimeFactory> CodexFactory(boost::asio::any_io_executor executor,
                                                         const DaemonConfig& config,
                                                         Shared<const HarnessRegistry> harnesses, const HubLink& hub,
                                                         const PermissionsAndPolicy& permissions,
                                                         const WorktreesAndResume& worktrees,
                                                         std::optional<std::string>& own_cli, CancelToken stopping) {
  // One launcher is shared by the terminal factory, the version check and the outer Codex factory,
  // so all three work from the same configuration and harnesses.
  auto codex_launcher =
      MakeShared<CodexLauncher>(config, harnesses, MakeShared<CodexMcpInventory>(harnesses, config.programs.codex_path),
                                MakeShared<GitTrackedFiles>(*worktrees.git_runner),
                                LoggerFactory::Instance().CreateLogger("drav.Vendors.Codex.CodexLauncher"));
  // Written through the reference into the caller's result, as the return value carries only the
  // factory.
  own_cli = codex_launcher->OwnCli();
  auto codex_pty = MakeShared<PtyHostedAgentRuntimeFactory>(
      "codex", config.programs.codex_path, harnesses, codex_launcher, MakeShared<CodexReviewerModelResolver>(),
      hub.services->Get<IPtyProcessFactory>(), SystemClock(),
      LoggerFactory::Instance().CreateLogger("drav.Runtimes.PtyHostedAgentRuntimeFactory"),
      DaemonPtyLaunchParts(*worktrees.worktree_manager, config.paths.home->path));
  // The judge, the decision events and the redactor are the ones from the permissions, which the
  // ACP vendors' shared services receive too. Policy calls from both therefore reach the same
  // judge and report to the same events.
  auto codex_app_server = MakeShared<CodexAppServerRuntimes>(
      CodexAppServerRuntimes::Services{.executor = executor,
                                       .clock = SystemClock(),
                                       .relay = MakeShared<ServerInteractionRoute>(executor, hub.connection),
                                       .judge = permissions.policy_judge,
                                       .decisions = permissions.policy_decision_events,
                                       .redactor = permissions.policy_redactor,
                                       .activity = MakeShared<AgentClockActivitySource>(),
                                       .own_cli = codex_launcher->OwnCli(),
                                       .debug_frames = config.acp.debug_frames});
  // The outer factory holds both ways of running Codex. Its launch parts come from a second call,
  // so it shares no review plans or workspace object with the terminal factory, though both work
  // on the same worktree manager.
  return std::make_shared<CodexHostedAgentRuntimeFactory>(
      codex_launcher, codex_pty, config, SystemClock(), codex_app_server,
      MakeShared<LaunchCodexVersion>(codex_launcher, std::move(stopping)), *hub.capability_requests,
      MakeShared<DeclinedCodexServerRequests>(),
      DaemonPtyLaunchParts(*worktrees.worktree_manager, config.paths.home->path),
      LoggerFactory::Instance().CreateLogger("drav.Vendors.Codex.CodexHostedAgentRuntimeFactory"));
}

// Muse runs `muse serve` in the agent's worktree; its approvals and
// questions go to the local permission surface, then to the server.
std::shared_ptr<IHostedAgentRuntimeFactory> MuseFactory(boost::asio::any_io_executor executor,
                                                        const DaemonConfig& config, const HarnessRegistry& harnesses,
                                                        const HubLink& hub, const PermissionsAndPolicy& permissions,
                                                        const WorktreesAndResume& worktrees, CancelToken stopping) {
  // This one route fills the first two places of the permission route below, so both roles reach
  // the server over the same hub connection.
  Shared<ServerInteractionRoute> server = MakeShared<ServerInteractionRoute>(executor, hub.connection);
  Shared<IAcpInteractionRoute> route =
      MusePermissionRoute(server, server, permissions.permission_prompts, permissions.permission_log, SystemClock());
  // A configuration without a binary probe gives null here, and the program lookup and the sandbox
  // probe both receive that same pointer.
  std::shared_ptr<const BinaryProbe> binaries = config.paths.binaries.has_value() ? *config.paths.binaries : nullptr;
  return std::make_shared<MuseHostedAgentRuntimeFactory>(
      config, harnesses.Of<MuseHarness>().Paths(), config.paths.home->path, SystemClock(),
      MuseFactoryServices{.executor = executor,
                          .route = route,
                          .activity = MakeShared<AgentClockActivitySource>(),
                          .programs = MakeShared<ProbedPrograms>(binaries, std::move(stopping)),
                          .sandbox = MakeShared<BubblewrapSandboxProbe>(binaries),
                          .runner = worktrees.process_runner},
      LoggerFactory::Instance().CreateLogger("drav.Vendors.Muse.MuseHostedAgentRuntimeFactory"));
}

// The services every ACP vendor's runtime shares: the hub, the pid records,
// the transcript journals, the permission prompts and the policy judge.
AcpSharedFactory AcpShared(boost::asio::any_io_executor executor, const DaemonConfig& config, const HubLink& hub,
                           const PermissionsAndPolicy& permissions, AgentProcessRecovery& recovery,
                           CancelToken stopping) {
  // Two redactors go in: a new one for the shared services and the permissions' own one for policy
  // decisions. They are separate objects, so replacing one leaves the other as it was. A missing
  // daemon epoch is passed on as an empty string and does not stop the build.
  return AcpSharedServices(AcpSharedServicesInputs{.executor = executor,
                                                   .connection = hub.connection,
                                                   .pid_records = recovery.Records(),
                                                   .daemon_id = HostedAgent::DaemonId(config.hub.name),
                                                   .daemon_epoch = config.hub.daemon_epoch.value_or(""),
                                                   .clock = SystemClock(),
                                                   .launch = DaemonAcpLaunchParts(config, std::move(stopping)),
                                                   .journals = MakeShared<AgentTranscriptJournals>(),
                                                   .prompts = permissions.permission_prompts,
                                                   .decisions = permissions.permission_log,
                                                   .redactor = MakeShared<SecretLineRedactor>(),
                                                   .mcp_surface_monitors = MakeShared<KiroMcpSurfaceMonitors>(),
                                                   .policy_judge = permissions.policy_judge,
                                                   .policy_decisions = permissions.policy_decision_events,
                                                   .policy_redactor = permissions.policy_redactor});
}

// Antigravity runs one `agy` child per turn under an isolated home; its
// models come from `agy models`.
std::shared_ptr<IHostedAgentRuntimeFactory> AntigravityFactory(boost::asio::any_io_executor executor,
                                                               const DaemonConfig& config,
                                                               const AcpModelListing& listing) {
  // The probe, the follow-up and the stop token come from the ACP model listing, so Antigravity
  // uses the same probe object as the ACP vendors. The token is copied here, not moved as in the
  // other helpers, because the listing is const and belongs to the caller.
  return std::make_shared<AntigravityHostedAgentRuntimeFactory>(
      config,
      AntigravityFactoryServices{
          .executor = executor,
          .clock = SystemClock(),
          .programs = MakeShared<ProbedPrograms>(config.paths.binaries.has_value() ? *config.paths.binaries : nullptr,
                                                 listing.stopping),
          .activity = MakeShared<AgentClockActivitySource>(),
          .turns = MakeShared<AgyTurnProcessStarter>(executor, SystemClock()),
          .model_list = MakeShared<AntigravityModelList>(
              config.paths.home->path, LoggerFactory::Instance().CreateLogger("drav.Vendors.Antigravity.ModelList")),
          .model_probe = listing.probe,
          .follow_up = listing.follow_up},
      LoggerFactory::Instance().CreateLogger("drav.Vendors.Antigravity.AntigravityHostedAgentRuntimeFactory"));
}

// Pi over its RPC mode: its dialogs go to a person through the server.
std::shared_ptr<IHostedAgentRuntimeFactory> PiFactory(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                                      const HarnessRegistry& harnesses, const HubLink& hub,
                                                      CancelToken stopping) {
  // The optional is handed on without a test, so the factory is made whether or not it holds any
  // paths.
  std::optional<PiPaths> pi_paths = harnesses.Of<PiHarness>().Paths();
  return std::make_shared<PiRpcHostedAgentRuntimeFactory>(
      config,
      PiRuntimeServices{.executor = executor,
                        .clock = SystemClock(),
                        .programs = MakeShared<ProbedPrograms>(
                            config.paths.binaries.has_value() ? *config.paths.binaries : nullptr, std::move(stopping)),
                        .dialogs = MakeShared<ServerInteractionRoute>(executor, hub.connection),
                        .activity = MakeShared<AgentClockActivitySource>()},
      std::move(pi_paths), LoggerFactory::Instance().CreateLogger("drav.Vendors.Pi.PiRpcHostedAgentRuntimeFactory"));
}

}  // namespace

// Adds to the hub's service collection although `hub` is const, since the collection is reached
// through a pointer. A second call on the same hub would register the terminal services again.
RuntimesAndVendors BuildRuntimesAndVendors(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                           Shared<const HarnessRegistry> harnesses, const HubLink& hub,
                                           const PermissionsAndPolicy& permissions, const WorktreesAndResume& worktrees,
                                           AgentProcessRecovery& recovery, CancelToken stopping) {
  // Has to come before the Claude Code and Codex factories, which ask the collection for the
  // terminal factory while they are being built.
  AddPseudoTerminals(*hub.services);
  // Claude Code runs on a pseudo-terminal in the agent's working directory,
  // the configured program: the profile's claude_path or DRAV_CLAUDE_PATH,
  // else "claude" on PATH.
  Shared<ClaudeLauncher> claude_launcher = MakeShared<ClaudeLauncher>(
      config, harnesses, LoggerFactory::Instance().CreateLogger("drav.Vendors.Claude.ClaudeLauncher"));
  // codex_own_cli and the factory list are left empty here and filled below. Claude Code's and
  // Codex's terminal factories log under the same logger name, so that name alone does not tell
  // which vendor a line is about.
  RuntimesAndVendors r{
      .claude_launcher = claude_launcher,
      .claude_factory = MakeShared<PtyHostedAgentRuntimeFactory>(
          "claude", config.programs.claude_path, harnesses, claude_launcher, ClaudeReviewerModelResolver::Shared(),
          hub.services->Get<IPtyProcessFactory>(), SystemClock(),
          LoggerFactory::Instance().CreateLogger("drav.Runtimes.PtyHostedAgentRuntimeFactory"),
          DaemonPtyLaunchParts(*worktrees.worktree_manager, config.paths.home->path)),
      .codex_version =
          MakeShared<ProbedCodexVersion>(config.programs.codex_path, StartupVersionAttemptLimit(), stopping),
      .reviewer_floors = MakeShared<StartupReviewerFloors>(executor)};
  // The list and claude_factory hold the same object, so a caller that goes through either one
  // reaches the same launcher and launch parts.
  r.factories.push_back(r.claude_factory);
  // The helper writes r.codex_own_cli through a reference, so r has to exist before this call.
  r.factories.push_back(
      CodexFactory(executor, config, harnesses, hub, permissions, worktrees, r.codex_own_cli, stopping));
  // The token is copied for each helper, because the ACP, Antigravity and Pi factories below still
  // need it.
  r.factories.push_back(MuseFactory(executor, config, *harnesses, hub, permissions, worktrees, stopping));
  AcpSharedFactory acp_shared = AcpShared(executor, config, hub, permissions, recovery, stopping);
  // Serves the ACP factories and Antigravity alike, so their model lists go through one probe and
  // one follow-up target. It is a local and ends with this function, so a factory that needs a
  // part of it later has to keep its own copy.
  const AcpModelListing listing{
      .executor = executor,
      .harnesses = harnesses,
      .probe = MakeShared<CliModelListProbe>(worktrees.process_runner, SystemClock(),
                                             LoggerFactory::Instance().CreateLogger("drav.Vendors.ModelListProbe")),
      .follow_up = *hub.capability_requests,
      .stopping = stopping};
  // The pointers are moved out of the returned list and keep its order. If it held two factories,
  // the final list would be Claude Code, Codex, Muse, those two, Antigravity and Pi, seven in all.
  for (auto& factory :
       BuildAcpRuntimeFactories(config, std::move(acp_shared.parts), std::move(acp_shared.services), listing)) {
    r.factories.push_back(std::move(factory));
  }
  r.factories.push_back(AntigravityFactory(executor, config, listing));
  r.factories.push_back(PiFactory(executor, config, *harnesses, hub, stopping));
  return r;
}

}  // namespace drav
