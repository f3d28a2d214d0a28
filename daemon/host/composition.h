#pragma once

// The composition root: every component of the running daemon, built in one
// place and in one order.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/config/profile_resolution.h"
#include "core/harness/harness_registry.h"
#include "core/policy/claude_hosted_policy_seam.h"
#include "core/policy/codex_pty_policy_seam.h"
#include "core/policy/hosted_policy_seam.h"
#include "core/policy/policy_judge.h"
#include "core/policy/policy_snapshot.h"
#include "core/http/machine_auth.h"
#include "core/base/service_collection.h"
#include "core/process/process_runner.h"
#include "daemon/control/admission_fence.h"
#include "daemon/control/admission_fence_ipc.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/host/accounts_wiring.h"
#include "daemon/control/local_control_server.h"
#include "daemon/control/local_control_socket.h"
#include "daemon/control/permission_ipc.h"
#include "daemon/control/starting_local_control.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/server_connection_interface.h"
#include "daemon/lifecycle/daemon_shutdown_ipc.h"
#include "daemon/lifecycle/daemon_status_ipc.h"
#include "daemon/permissions/launch_consent_gate.h"
#include "daemon/permissions/launch_consent_store.h"
#include "daemon/permissions/hook_permission_requests.h"
#include "daemon/permissions/permission_decision_log.h"
#include "daemon/permissions/permission_prompt_broker.h"
#include "daemon/lifecycle/restart_coordinator.h"
#include "daemon/lifecycle/stop_cause.h"
#include "daemon/orchestrator/reaping/agent_process_recovery.h"
#include "daemon/host/orchestrator_hub_adapter.h"
#include "daemon/host/orchestrator_wiring.h"
#include "daemon/host/service_host.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/config/codex_transport_resolution.h"

namespace drav {

class ModAttachments;

class RepoMatcher;
class GitRunner;
class WorktreeManager;
class SteeringRoutes;
class SteeringEndpoint;
class SteeringSwitch;
class ISnapshotBarrier;
class BorrowAuthorizer;
class AgentRegistration;
class AgentOutputPump;
class LocalAgentControl;
class CapabilityRefreshPass;
class RecordingHubSignIn;
struct DaemonRecording;
class OrchestratorRegistrationSource;
class TranscriptJournalSweep;
class ResumeLedger;
class HandoffOutcomeStore;
class HandoffProbe;
class InPlaceResumeProbe;
class OrchestratorSessions;
class IHandoffLeaseHub;
class IProcessOwnership;
class ResumeTermination;
class ITakeoverServer;
class BootResume;
class BootResumeService;
class OrchestratorPermissionHooks;
class LocalPermissionBridge;

struct DaemonComposition {
  // The shared components built on first request (the HTTP services).
  std::shared_ptr<ServiceCollection> services;
  std::unique_ptr<ServiceHost> host;
  // What the server connection asks about the hosted agents: the
  // orchestrator's answers. Declared first: the connection reaches it.
  std::shared_ptr<OrchestratorRegistrationSource> registration_source;
  std::shared_ptr<IServerConnection> server_connection;
  std::shared_ptr<DaemonStatusNotifier> status_notifier;
  std::shared_ptr<IDaemonStatusSources> status_sources;
  std::shared_ptr<DaemonStatusIpc> status_ipc;
  std::shared_ptr<DaemonSettingsIpc> settings_ipc;
  // Every git child of the daemon starts through it (over process_runner,
  // which is built first).
  std::shared_ptr<GitRunner> git_runner;
  // Review-context generations and contained trees, over git_runner.
  std::shared_ptr<ISnapshotBarrier> snapshot_barrier;
  std::shared_ptr<WorktreeManager> worktree_manager;
  // The server's repository lookups.
  std::shared_ptr<RepoMatcher> repo_matcher;
  // The one fence of the daemon: every part that admits work shares it.
  std::shared_ptr<AdmissionFence> admission_fence;
  std::shared_ptr<AdmissionFenceIpc> fence_ipc;
  // The owner's launch-consent policy (consent.json), its prompts to the
  // approval interfaces, the gate every server-driven launch passes and its
  // decision log, and the control socket's consent requests.
  std::shared_ptr<LaunchConsentStore> consent_store;
  std::shared_ptr<LaunchConsentDecisionLog> consent_log;
  std::shared_ptr<LaunchConsentBroker> consent_broker;
  std::shared_ptr<LaunchConsentGate> consent_gate;
  std::shared_ptr<LaunchConsentIpc> consent_ipc;
  // Set when the daemon stops for its supervisor to start it again.
  std::shared_ptr<RestartState> restart_state;
  // Whether the agents' teardown ends the agents (true) or keeps them for
  // the next daemon; the last stop request decides.
  std::shared_ptr<std::atomic<bool>> end_agents_on_shutdown;
  std::shared_ptr<RestartCoordinator> restart_coordinator;
  std::shared_ptr<DaemonShutdownIpc> shutdown_ipc;
  std::shared_ptr<PermissionPromptBroker> permission_prompts;
  std::shared_ptr<PermissionDecisionLog> permission_log;
  std::shared_ptr<PermissionIpc> permission_ipc;
  std::shared_ptr<PolicySnapshotProvider> policy_snapshots;
  // The server's policy judge, for the permission seams.
  std::shared_ptr<IPolicyJudgeGateway> policy_judge;
  // The loopback bridge the hosted agents' hooks call, and the orchestrator
  // behind it.
  std::shared_ptr<OrchestratorPermissionHooks> permission_hooks;
  std::shared_ptr<IPermissionRequestServer> permission_server;
  std::shared_ptr<IPolicyDecisionEvents> policy_decision_events;
  std::shared_ptr<IClaudeJudgeDeclarations> claude_judge_declarations;
  std::shared_ptr<ILineRedactor> policy_redactor;
  std::shared_ptr<IHostedPolicySeam> claude_policy_seam;
  std::shared_ptr<IHostedPolicySeam> codex_policy_seam;
  std::shared_ptr<LocalPermissionBridge> permission_bridge;
  std::unique_ptr<LocalControlSocket> control_socket;
  std::unique_ptr<StartingLocalControl> starting_control;
  std::shared_ptr<LocalControlServer> control_server;
  // Pid records, marker candidates, the resolved-candidates ledger, the
  // orphan reaper and the kill quarantine.
  std::unique_ptr<AgentProcessRecovery> process_recovery;
  // One runtime factory per hosted vendor, in registration order.
  RuntimeFactoryList factories;
  // Start-up asks it the installed Codex version (the configured program's).
  std::shared_ptr<const ICodexVersionSource> codex_version;
  // Short-lived child programs (the Claude Code command probe, ...).
  std::shared_ptr<IProcessRunner> process_runner;
  // The daemon's recorder with its parts; the orchestrator drives it.
  std::shared_ptr<DaemonRecording> recording;
  // The one owner of hosted agents, with what it reaches the server, the
  // consent gate and the launch pipeline through. It answers the server's
  // numbered commands on its command lane.
  std::shared_ptr<OrchestratorHubAdapter> orchestrator_hub;
  std::shared_ptr<LaunchConsentAdapter> orchestrator_consent;
  std::shared_ptr<ILaunchPipeline> launch_pipeline;
  std::shared_ptr<AgentOrchestrator> orchestrator;
  // The daemon's resume ledgers; start-up loads them before the sweeps
  // that must spare what they hold.
  std::shared_ptr<ResumeLedger> resume_ledger;
  // Hand-offs: the outcomes of successors' takeovers, the sessions the
  // orchestrator hosts (connected once it exists), the takeover's server
  // side and the command-line tool's probe.
  std::shared_ptr<HandoffOutcomeStore> handoff_outcomes;
  std::shared_ptr<OrchestratorSessions> takeover_hosts;
  std::shared_ptr<IHandoffLeaseHub> handoff_leases;
  std::shared_ptr<ITakeoverServer> takeover_server;
  std::shared_ptr<HandoffProbe> handoff_probe;
  // The command-line tool's question whether a session resumes in place.
  std::shared_ptr<InPlaceResumeProbe> resume_probe;
  // Whether a process that outlived a failed resume is still ours.
  std::shared_ptr<IProcessOwnership> process_ownership;
  std::shared_ptr<ResumeTermination> resume_termination;
  // The agents an earlier run left in the ledger, brought back at start.
  std::shared_ptr<BootResume> boot_resume;
  // Runs the boot resume once the server is connected, and holds the host's
  // stop until that run ended (its attempts use the orchestrator, the
  // pipeline and the admission fence, which go after it).
  std::shared_ptr<BootResumeService> boot_resume_service;
  // The terminal sessions attached through the steering plug-in.
  std::shared_ptr<ModAttachments> attachments;
  // The steering socket, its routes and the switch that binds it.
  std::shared_ptr<SteeringRoutes> steering_routes;
  std::shared_ptr<SteeringEndpoint> steering_endpoint;
  std::shared_ptr<SteeringSwitch> steering_switch;
  // The transcript journal sweep; start-up runs one pass of it.
  std::shared_ptr<TranscriptJournalSweep> journal_sweep;
  // The launch pipeline's parts: borrowed-workspace checks, registration
  // over the hub and the agents' output pump.
  std::shared_ptr<BorrowAuthorizer> borrow_authorizer;
  std::shared_ptr<AgentRegistrationHubAdapter> registration_hub;
  std::shared_ptr<HubRunStartedQueue> run_started_queue;
  std::shared_ptr<StoredRunRepositories> run_repositories;
  std::shared_ptr<AgentRegistration> agent_registration;
  std::shared_ptr<AgentOutputPump> output_pump;
  // Re-advertises the capabilities when vendors, settings or catalogs change.
  std::shared_ptr<CapabilityRefreshPass> capability_refresh;
  // The control socket's agent requests (list, attach, send, stop, ...).
  std::shared_ptr<LocalAgentControl> local_control;
  // The accounts snapshot, its subscription and the account refresher.
  AccountServices accounts;
  // The recording hub link's share of the sign-in.
  std::shared_ptr<RecordingHubSignIn> recording_sign_in;
};

// `executor` must be an io_context's: the HTTP clients run on that loop.
// The settings request changes `config` while the daemon runs. `stop_cause`,
// when given, receives why a stop or restart request stops the daemon. Fails
// when a step the start-up depends on fails (the legacy prompt-file sweep).
// `harnesses` is the registry start-up built.
Result<DaemonComposition> ComposeDaemon(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                        std::shared_ptr<const HarnessRegistry> harnesses, ProfileOverrides overrides = {},
                                        MachineAuth machine = {}, StopCause* stop_cause = nullptr);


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
