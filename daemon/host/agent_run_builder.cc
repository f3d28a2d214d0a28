#include "daemon/host/agent_run_builder.h"
#include "daemon/host/account_readings.h"

#include "core/base/shared.h"
#include "core/harness/codex/codex_paths.h"
#include "core/harness/vendor_tables/vendor_harnesses.h"
#include "daemon/host/acp_launch_wiring.h"
#include "daemon/host/claude_screen_notes.h"
#include "daemon/host/consent_wedge_wiring.h"
#include "daemon/host/daemon_recorder_wiring.h"
#include "daemon/host/launch_model_reports.h"
#include "daemon/host/orchestrator_admission_parts.h"
#include "daemon/host/orchestrator_hub_adapter.h"
#include "daemon/host/orchestrator_steering_binding.h"
#include "daemon/host/orchestrator_wiring.h"
#include "daemon/host/permission_bridge_wiring.h"
#include "daemon/host/vendor_config_homes.h"
#include "daemon/orchestrator/handoff/source_lease_keeper.h"
#include "daemon/orchestrator/in_place/in_place_launch.h"
#include "daemon/orchestrator/launch/launch_dispatch.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/orchestrator/launch/muse/muse_hosted_transcripts.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/launch/session_id_detection.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/orchestrator/reports/agent_command_reports.h"
#include "daemon/orchestrator/reports/agent_registration.h"
#include "daemon/orchestrator/resume/agent_resume_ledger.h"
#include "daemon/orchestrator/resume/handoff_session_followers.h"
#include "daemon/orchestrator/resume/in_place_resume_probe.h"
#include "daemon/worktrees/borrow_authorizer.h"

namespace drav {

namespace {

// Registers the launched agents with the server and keeps their runs'
// starts and repositories.
void AddRegistration(AgentRuns& r, const OrchestrationInputs& in, const Orchestration& made) {
  const DaemonConfig& config = in.config;
  const std::shared_ptr<ServerConnection>& hub = in.hub.connection;
  AgentOrchestrator& orchestrator = *made.orchestrator;
  r.run_started_queue = std::make_shared<HubRunStartedQueue>(hub);
  r.run_repositories = std::make_shared<StoredRunRepositories>(
      *config.paths.config_root, SystemClock(), LoggerFactory::Instance().CreateLogger("drav.Repo.RepoPathStore"), hub);
  r.agent_registration = std::make_shared<AgentRegistration>(
      in.executor,
      AgentRegistrationOptions{.hub = *r.registration_hub,
                               .run_starts = *r.run_started_queue,
                               .repositories = *r.run_repositories,
                               .stopping = orchestrator.ShutdownToken(),
                               .clock = SystemClock()},
      LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentRegistration"));
}

// Pumps the agents' terminal output: Claude Code's screen notes and its
// start-up dialogs that wedge a launch.
void AddOutputPump(AgentRuns& r, const OrchestrationInputs& in, const Orchestration& made) {
  const DaemonConfig& config = in.config;
  AgentOrchestrator& orchestrator = *made.orchestrator;
  OutputPumpParts pump_parts{.screen_notes = MakeShared<ClaudeScreenNotes>(
                                 SystemClock(), in.executor, *in.hub.status_notifier, made.orchestrator_hub,
                                 MakeShared<ReadingSinkLimits>(in.reading_sink), orchestrator.ShutdownToken()),
                             .consent_wedges = MakeShared<ClaudeConsentWedgeWatch>(
                                 *r.launch_failure_reports, nullptr, config.hub.instance_id,
                                 LoggerFactory::Instance().CreateLogger("drav.Orchestrator.ConsentWedges"))};
  r.output_pump =
      std::make_shared<AgentOutputPump>(orchestrator.PumpParts(), made.terminal_fanouts, std::move(pump_parts),
                                        LoggerFactory::Instance().CreateLogger("drav.Orchestrator.OutputPump"));
}

// The launch pipeline, with the command and model reports it sends.
Shared<LaunchPipeline> AddLaunchPipeline(AgentRuns& r, const OrchestrationInputs& in, const Orchestration& made) {
  const DaemonConfig& config = in.config;
  const std::shared_ptr<ServerConnection>& hub = in.hub.connection;
  AgentOrchestrator& orchestrator = *made.orchestrator;
  return BuildLaunchPipeline(
      in, made, *r.acp_transcripts,
      LaunchPipelineRuns{
          .orchestrator = orchestrator.LaunchParts(),
          .registration = *r.agent_registration,
          .pump = *r.output_pump,
          .commands = MakeShared<AgentCommandReports>(
              in.executor, orchestrator.Table(), orchestrator.Notifier(),
              MakeShared<ServerModelReportSink>(hub->Client(hub->reports())),
              LoggerFactory::Instance().CreateLogger("drav.Orchestrator.CommandReports")),
          .session_ids = r.session_detection,
          .models = MakeShared<ServerLaunchModelReports>(
              in.executor, *r.agent_registration, MakeShared<ServerModelReportSink>(hub->Client(hub->reports())),
              CodexConfigHome(config), LoggerFactory::Instance().CreateLogger("drav.Orchestrator.ModelReports"))});
}

// The server's launches: resumes in place and the launch dispatch.
void AddServerLaunches(AgentRuns& r, const OrchestrationInputs& in, const Orchestration& made,
                       LaunchPipeline& pipeline) {
  const DaemonConfig& config = in.config;
  AgentOrchestrator& orchestrator = *made.orchestrator;
  // A session resumed in place passes the probe's checks and is held under
  // the server's lease while it comes up.
  const WorktreesAndResume& w = in.worktrees;
  r.in_place =
      std::make_shared<InPlaceLaunch>(InPlaceLaunchParts{.probe = *made.resume_probe,
                                                         .borrow = *w.borrow_authorizer,
                                                         .hub = *made.orchestrator_hub,
                                                         .leases = made.session_followers->Takeovers(),
                                                         .termination = *w.resume_termination,
                                                         .pipeline = pipeline,
                                                         .resume_ledger = *in.agents.resume_entries},
                                      SystemClock(), SourceLeaseSettings{}, config.agents.resume_readiness,
                                      LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator"));
  // The server's launches: the owner's claim is checked against the
  // negotiated account.
  r.launch_dispatch =
      std::make_shared<LaunchDispatch>(orchestrator.LaunchParts(), *made.orchestrator_hub, *made.admission_fence,
                                       LaunchDispatchParts{.pipeline = pipeline,
                                                           .consent = *made.orchestrator_consent,
                                                           .in_place = *r.in_place,
                                                           .user = *r.signed_in_user},
                                       LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator"));
}

}  // namespace

AgentRuns BuildAgentRuns(const OrchestrationInputs& in, const Orchestration& made) {
  const DaemonConfig& config = in.config;
  const std::shared_ptr<ServerConnection>& hub = in.hub.connection;
  AgentOrchestrator& orchestrator = *made.orchestrator;
  // A Claude Code launch stuck on a start-up dialog fails with what to do;
  // no failed launch's output is kept on disk.
  Shared<ILaunchFailureReports> launch_failures = MakeShared<HubLaunchFailureReports>(in.executor, hub);
  Shared<TranscriptSessionDetection> session_detection = MakeShared<TranscriptSessionDetection>(
      in.executor, orchestrator.Discovery(), config.paths.home->path, ClaudeConfigHome(config),
      CodexPaths(config.paths.home->path, CodexConfigHome(config)).Sessions(),
      MakeShared<MuseHostedTranscripts>(config.paths.home->path, in.harnesses->Of<MuseHarness>().Paths(),
                                        SystemClock()),
      *in.recording.recording->ports, LoggerFactory::Instance().CreateLogger("drav.Orchestrator.SessionIdDetection"));
  // The server's launches: the owner's claim is checked against the
  // negotiated account.
  Shared<ISignedInUser> signed_in_user = MakeShared<NegotiatedUserSubject>(hub);
  Shared<IPermissionHooks> permission_hooks = MakeShared<OrchestratorPermissionHooks>(made.orchestrator);
  AgentRuns r{
      .registration_hub = MakeShared<AgentRegistrationHubAdapter>(hub->Client(hub->reports())),
      .launch_failure_reports = launch_failures,
      .session_detection = session_detection,
      .signed_in_user = signed_in_user,
      .permission_hooks = permission_hooks,
      .bridge_service = MakeShared<PermissionBridgeService>(in.permissions.permission_bridge, permission_hooks)};
  AddRegistration(r, in, made);
  AddOutputPump(r, in, made);
  // The ACP vendors' launched agents' transcripts are bound and forwarded
  // over the hub link; the launch failures go to the orchestrator's hub.
  r.acp_transcripts = MakeShared<AcpTranscriptBinder>(
      in.executor, MakeShared<AcpServerHub>(hub->Client(hub->relays())), SystemClock(), made.orchestrator,
      made.orchestrator_hub.get(), LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AcpTranscript"));
  Shared<LaunchPipeline> pipeline = AddLaunchPipeline(r, in, made);
  r.launch_pipeline = pipeline;
  AddServerLaunches(r, in, made, *pipeline);
  BindOrchestratorToHub(*hub, orchestrator, *r.launch_dispatch);
  // Steering: the server's input, resizes and compaction; the reviewer
  // limits and approval wait come from the configuration with the
  // orchestrator's options; resizes go to the agents' terminal mirrors.
  BindOrchestratorSteering(hub, made.orchestrator);
  orchestrator.Hooks().StartHookTimers();
  return r;
}

}  // namespace drav
