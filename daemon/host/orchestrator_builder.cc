/*
 * Builds the agent orchestrator, and what works on top of it, from the subsystems made earlier.
 * Control runs in stages: BuildProcessRecovery makes the recovery that the inputs refer to,
 * BuildOrchestration makes the shared pieces, then the resume probe, then the orchestrator itself,
 * and BuildBootResumeRun joins the finished orchestrator to a launch pipeline. Some helpers read
 * an Orchestration that is only partly filled, so the order of the stages matters. Many objects
 * are joined by dereference or bare pointer, so what the inputs refer to and the handles in the
 * returned struct must outlive the objects built over them.
 */
#include "daemon/host/orchestrator_builder.h"

#include <unistd.h>

#include "core/harness/claude/claude_paths.h"
#include "core/harness/codex/codex_paths.h"
#include "core/harness/harness_inventory.h"
#include "core/harness/hosted_agent.h"
#include "core/harness/opencode/opencode_harness.h"
#include "core/http/brindaval_http_services.h"
#include "core/resume/resume_ledger.h"
#include "daemon/host/attachment_fetching.h"
#include "daemon/host/broker_prompt_withdrawals.h"
#include "daemon/host/composition.h"
#include "daemon/host/daemon_recorder_wiring.h"
#include "daemon/host/debug_tick.h"
#include "daemon/host/handoff_wiring.h"
#include "daemon/host/ledger_agent_traces.h"
#include "daemon/host/null_parts.h"
#include "daemon/host/orchestrator_admission_parts.h"
#include "daemon/host/orchestrator_hub_adapter.h"
#include "daemon/host/orchestrator_steering_binding.h"
#include "daemon/host/orchestrator_title_agents.h"
#include "daemon/host/orchestrator_wiring.h"
#include "daemon/host/spool_drain_work.h"
#include "daemon/host/terminal_mirror_hub.h"
#include "daemon/host/vendor_config_homes.h"
#include "daemon/lifecycle/daemon_heartbeat.h"
#include "daemon/orchestrator/handoff/source_lease_keeper.h"
#include "daemon/orchestrator/handoff_outcome_store.h"
#include "daemon/orchestrator/in_place/in_place_launch.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/orchestrator/launch/launch_watchers.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/launch/resume_termination.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/orchestrator/resume/agent_resume_ledger.h"
#include "daemon/orchestrator/resume/boot_resume.h"
#include "daemon/orchestrator/resume/handoff_session_followers.h"
#include "daemon/orchestrator/resume/in_place_resume_probe.h"
#include "daemon/orchestrator/resume/participant_resumes.h"
#include "daemon/orchestrator/steering/borrowed_snapshot_refresh.h"
#include "daemon/orchestrator/stop/failed_launch_records.h"
#include "daemon/permissions/local_permission_bridge.h"
#include "daemon/vendors/claude/claude_launcher.h"
#include "daemon/worktrees/borrow_authorizer.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {
namespace {

// Called while `made.orchestrator` is still null: of `made` it may use only what
// BuildOrchestration set before, here the hub adapter and the shutdown flag. The settings are read
// once, at build time. A value that may change while the daemon runs belongs in a part that looks
// it up on demand, as ConfiguredAgentLimit does for the agent limit.
AgentOrchestratorOptions OrchestratorOptions(const OrchestrationInputs& in, const Orchestration& made,
                                             std::string epoch) {
  const DaemonConfig& config = in.config;
  // The recorder goes in as the bare pointer from get(), which carries no ownership, so the
  // recording must stay alive for as long as the orchestrator may record.
  AgentOrchestratorOptions options{.clock = SystemClock(),
                                   .notifier = *in.hub.status_notifier,
                                   .recorder = in.recording.recording->ports.get(),
                                   .recovery = in.recovery};
  options.instance_id = config.hub.instance_id;
  options.epoch = std::move(epoch);
  // A missing process path turns into an empty string here, so code that reads the option can no
  // longer tell the two apart.
  options.tool_path = config.paths.process_path.value_or("");
  options.server_url = config.hub.server_url;
  options.config_root = config.paths.config_root->Directory();
  options.stopping = in.stopping;
  options.steering = SteeringSettingsOf(config);
  // Claude is the one vendor given a launcher here. The string is a map key, so it must match the
  // vendor name used for the lookup exactly.
  options.launchers["claude"] = in.runtimes.claude_launcher;
  // The link is a bare pointer to the adapter that the next line passes as a handle. The pointer
  // alone keeps nothing alive, so the adapter's life rests on its handles, such as the one in
  // `made`.
  options.loops.link = made.orchestrator_hub.get();
  options.loops.dialog_reports = made.orchestrator_hub;  // open dialogs re-reported after a reconnect
  options.loops.hub_ping = in.hub.connection->registration();
  // Passes the shared pointer, not the present value, so a change of the flag after this point is
  // still seen at teardown.
  options.loops.end_agents_on_shutdown = made.end_agents_on_shutdown;
  options.loops.agent_heartbeat_period = DebugTick("DRAV_DEBUG_AGENT_HEARTBEAT_TICK_MS", kAgentHeartbeatPeriod);
  options.loops.spool_drain_period = DebugTick("DRAV_DEBUG_SPOOL_DRAIN_TICK_MS", kSpoolDrainPeriod);
  options.loops.title_resolve_period = DebugTick("DRAV_DEBUG_TITLE_RESOLVE_TICK_MS", kTitleResolvePeriod);
  return options;
}

// Like the options, this runs before the orchestrator exists and may read only the members of
// `made` that are already set: titles, session followers and pump mirrors. The configuration's
// root, store and home are dereferenced without a check, so they must be present by the time this
// is called.
AgentOrchestratorParts OrchestratorParts(const OrchestrationInputs& in, const Orchestration& made) {
  const DaemonConfig& config = in.config;
  const WorktreesAndResume& w = in.worktrees;
  const PermissionsAndPolicy& p = in.permissions;
  const std::shared_ptr<ServerConnection>& hub = in.hub.connection;
  // Designated initializers must follow the declaration order of the struct, so a new part goes in
  // at its declared place. In the choice for `sign_in` the first arm is converted explicitly
  // because the two arms make unrelated types and need a common one. With no start profiles the
  // choice falls to NoStoredSignIn, whose StartAsync gives a null refresh loop.
  return AgentOrchestratorParts{
      // The daemon stores no attachments; the resume entry is the ledger's,
      // owned worktrees the worktree manager's, reviewer tokens the
      // bridge's.
      .traces = MakeShared<LedgerAgentTraces>(w.resume_ledger, in.agents.resume_entries, *w.worktree_manager,
                                              *p.permission_prompts, *p.permission_bridge,
                                              LoggerFactory::Instance().CreateLogger("drav.Resume.ResumeLedger")),
      .sign_in = config.start.profiles.has_value() ? Shared<ISignInRefresh>(MakeShared<StoredSignInRefresh>(
                                                         in.hub.services, config.start.profiles->Name()))
                                                   : MakeShared<NoStoredSignIn>(),
      // The spools' drain, whose what's-done summaries the CLI hand-off
      // starts.
      .spool_drain = MakeShared<SpoolDrainWork>(
          SystemClock(), *config.paths.config_root, config.hub.server_url, in.hub.services->Get<IBrindavalHttpClient>(),
          TranscriptRoots({ClaudePaths::Projects(ClaudeConfigHome(config)),
                           CodexPaths(config.paths.home->path, CodexConfigHome(config)).Sessions(),
                           in.harnesses->Of<OpenCodeHarness>().Paths().DataDir()}),
          *config.paths.store, *in.recording.recording->cli, *in.worktrees.git_runner,
          *in.recording.recording->cursor_markers),
      .title_resolution = made.titles.resolution,
      .attached_sessions = in.steering.attachments,
      // Status sends go over the hub's report sink, under an ACP runtime's
      // reap verdict.
      .status_send =
          MakeShared<ServerAgentStatusSend>(in.executor, MakeShared<ServerModelReportSink>(hub->Client(hub->reports())),
                                            LoggerFactory::Instance().CreateLogger("drav.Orchestrator.StatusSend")),
      // A start-up failure's screen is redacted; its capture is kept under
      // "<state>/agents/failed".
      .failed_launches = MakeShared<StoredFailedLaunches>(
          SystemClock(), config.paths.store->StateDirectory(config.hub.name) + "/agents/failed",
          LoggerFactory::Instance().CreateLogger("drav.Orchestrator.FailedLaunches")),
      .unlinked_warning = MakeShared<UnlinkedSessionWarning>(
          SystemClock(), LoggerFactory::Instance().CreateLogger("drav.Orchestrator.LaunchWatchers")),
      .session_followers = made.session_followers,
      .resume_ledger = in.agents.resume_entries,
      .terminal_mirrors = made.pump_mirrors,
      // No steering journal yet; a snapshot reviewer's snapshot is rebuilt
      // from its borrowed checkout before each round and its new review
      // context published through the bridge; attachments come from the
      // server; prompts are the daemon's one broker.
      .input_journal = MakeShared<AgentJournalInput>(),
      .borrowed_snapshots = MakeShared<RefreshedBorrowedSnapshots>(
          BorrowedSnapshotRefresh(SystemClock(), in.stopping,
                                  MakeShared<DaemonBorrowedSnapshotSources>(
                                      *w.worktree_manager, *w.borrow_authorizer, *p.permission_bridge,
                                      LoggerFactory::Instance().CreateLogger("drav.Orchestrator.BorrowedSnapshots")),
                                  LoggerFactory::Instance().CreateLogger("drav.Orchestrator.BorrowedSnapshots"))),
      .attachments = w.attachment_fetcher,
      .prompts = MakeShared<BrokerPromptWithdrawals>(*p.permission_prompts),
      // Capacity is the configured limit, the lane the hub's sequenced
      // processor; rows carry their account's label from the registry.
      .limit = MakeShared<ConfiguredAgentLimit>(config),
      .lanes = MakeShared<ServerCommandLanes>(in.executor, hub),
      .account_labels = in.agents.account_labels,
      // The status report's vendor inventory, every check asked anew.
      .harness_inventory = MakeShared<RegistryHarnessInventory>(*config.paths.config_root, in.harnesses)};
}

// A hand-off successor takes its source over, and an agent that continues
// an interrupted one its earlier session, once its own session is known; no
// transcript follower. The hand-off takeovers also keep a resumed session's
// lease.
Shared<HandoffSessionFollowers> SessionFollowers(const OrchestrationInputs& in,
                                                 const std::shared_ptr<OrchestratorSessions>& takeover_hosts) {
  const WorktreesAndResume& w = in.worktrees;
  // Each takeover object is handed over in a unique_ptr, so the followers become its sole owner.
  // Both takeovers use the same takeover server, executor and stop token, so cancelling the host's
  // stop reaches both. `takeover_hosts` is passed as a handle to the followers and by dereference
  // to the hand-off takeovers, so the sessions object must live as long as those takeovers.
  return MakeShared<HandoffSessionFollowers>(
      takeover_hosts,
      std::make_unique<HandoffTakeovers>(in.executor,
                                         HandoffTakeoverParts{.hub = *w.handoff_leases,
                                                              .outcomes = *w.handoff_outcomes,
                                                              .hosted = *takeover_hosts,
                                                              .server = *w.takeover_server,
                                                              .clock = SystemClock()},
                                         in.stopping,
                                         LoggerFactory::Instance().CreateLogger("drav.Orchestrator.HandoffTakeover")),
      std::make_unique<ContinuationTakeovers>(
          in.executor, *w.takeover_server, SystemClock(), in.stopping,
          LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator")));
}

// Titles: the server's, a local rename, Claude Code's own or a generated
// one; vendor titles of sessions a person disabled are never posted.
SessionTitleParts BuildSessionTitles(const OrchestrationInputs& in, const AgentTable& agents) {
  const DaemonConfig& config = in.config;
  // The plain server port exists only inside this wrapper. The resolve loop below and the caller
  // both get the wrapper, so a title sent through either meets the check for disabled sessions
  // first.
  Shared<DisabledSessionTitles> port = MakeShared<DisabledSessionTitles>(
      MakeShared<TitleServerPort>(in.hub.services->Get<IBrindavalHttpClient>(), config.hub.server_url, SystemClock()),
      TitleHooks(*config.paths.config_root));
  // Without a local root the gate is nullopt, so the generation context must be read with that
  // case in mind. The agent table comes in by reference and gets no owner here, so it has to
  // outlive these views.
  Shared<OrchestratorTitleAgents> views = MakeShared<OrchestratorTitleAgents>(
      agents, *in.hub.status_notifier, TitleHooks(*config.paths.config_root),
      TitleGenerationContext{
          .local_gate = config.paths.local_root ? std::optional<LocalIntelligenceGate>(LocalIntelligenceGate::For(
                                                      *config.paths.config_root, *config.paths.local_root))
                                                : std::nullopt,
          .server_url = config.hub.server_url,
          .generator = MakeShared<HeadlessAgentTitles>(in.recording.recording->housekeeping->Titles()),
          .logger = LoggerFactory::Instance().CreateLogger("drav.Orchestrator.Titles")},
      *in.hub.connection);
  // The loop gets the views and the port by dereference, which gives it no share in owning them.
  Shared<TitleResolveLoop> resolution = MakeShared<TitleResolveLoop>(
      *views, *port, SystemClock(), LoggerFactory::Instance().CreateLogger("drav.Orchestrator.Titles"),
      DebugTick("DRAV_DEBUG_TITLE_GENERATION_DELAY_MS", TitleResolveLoop::kGenerationDelay));
  // Returns all three handles because the loop depends on the other two: whoever keeps
  // `resolution` running must hold `port` and `agents` as well.
  return SessionTitleParts{.port = port, .agents = views, .resolution = resolution};
}

// Agents of an earlier run come back through the same launch pipeline.
Shared<BootResume> BuildBootResume(const OrchestrationInputs& in, const Orchestration& made, LaunchPipeline& pipeline) {
  const DaemonConfig& config = in.config;
  const WorktreesAndResume& w = in.worktrees;
  // Needs a finished Orchestration, since the orchestrator and the resume probe are dereferenced
  // here and both are null until BuildOrchestration has filled them. The pipeline is passed on by
  // reference, and the reviewer certification as a bare pointer taken from its services, so the
  // pipeline must outlive the resume. The last heartbeat is looked up once, while these settings
  // are built, so it reflects what the store holds at that moment.
  return MakeShared<BootResume>(
      BootResumeParts{.orchestrator = made.orchestrator->ResumeParts(),
                      .pipeline = pipeline,
                      .hub = *made.orchestrator_hub,
                      .fence = *made.admission_fence,
                      .reaper = in.recovery.Reaper(),
                      .ledger = *w.resume_ledger,
                      .entries = *in.agents.resume_entries,
                      .factories = in.runtimes.factories,
                      .consent = *made.orchestrator_consent,
                      .leases = made.session_followers->Takeovers(),
                      .termination = *w.resume_termination,
                      .server = *w.takeover_server,
                      .continuations = made.session_followers->Continuations(),
                      .connection = pipeline.Services().reviewer_certification.get(),
                      .in_place = *made.resume_probe,
                      .borrow = *w.borrow_authorizer,
                      .accounts = *made.account_chooser},
      SystemClock(),
      BootResumeSettings{.concurrency = config.agents.resume_concurrency,
                         .readiness = config.agents.resume_readiness,
                         .max_age = config.agents.resume_max_age,
                         .auto_resume = config.agents.auto_resume,
                         .prior_instance_id = config.hub.prior_instance_id,
                         .last_heartbeat = DaemonHeartbeat::LastBeat(*config.paths.store, config.hub.name),
                         .vendor_homes = {.home = config.paths.home->path, .config_dir = ClaudeConfigHome(config)}},
      LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator"));
}

}  // namespace

// Takes only the configuration and the ledger because it has to run before the orchestration
// inputs can be put together: they hold a reference to its result. The caller owns that result and
// must keep it while the orchestrator and the boot resume use it. The daemon id is derived from
// the hub name twice, once for the recovery and once for the participant resumes. Both must stay
// the same derivation, or the two would disagree about which daemon an agent belongs to.
std::unique_ptr<AgentProcessRecovery> BuildProcessRecovery(const DaemonConfig& config,
                                                           std::shared_ptr<ResumeLedger> resume_ledger) {
  // The reaper meets agents the previous daemon stopped to be resumed: it
  // learns which from the ledger.
  return std::make_unique<AgentProcessRecovery>(
      AgentProcessRecovery::Options{.state_directory = config.paths.store->StateDirectory(config.hub.name),
                                    .daemon_id = HostedAgent::DaemonId(config.hub.name),
                                    .epoch = config.hub.daemon_epoch.value_or(""),
                                    .clock = SystemClock(),
                                    .uid = ::getuid()},
      MakeShared<ParticipantResumes>(std::move(resume_ledger), SystemClock(),
                                     ParticipantResumeSettings{.auto_resume = config.agents.auto_resume,
                                                               .prior_instance_id = config.hub.prior_instance_id,
                                                               .daemon_id = HostedAgent::DaemonId(config.hub.name)},
                                     LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator")));
}

Orchestration BuildOrchestration(const OrchestrationInputs& in) {
  // A weak view: the end reasons and the hosted sessions find agents through it without keeping
  // the table alive.
  const std::weak_ptr<const AgentTable> agent_view = in.agents.state->TableView();
  const DaemonConfig& config = in.config;
  const WorktreesAndResume& w = in.worktrees;
  // Must come before the hub adapter, which is built over a reference to it. The returned struct
  // holds both, so the reasons stay alive beside the adapter.
  auto end_reasons = std::make_shared<OrchestratorEndReasons>(agent_view);
  Shared<AdmissionFence> admission_fence =
      MakeShared<AdmissionFence>(config.paths.store->RetiringMarkerPath(config.hub.name), config.hub.instance_id,
                                 SystemClock(), LoggerFactory::Instance().CreateLogger("drav.Control.AdmissionFence"));
  // Starts as false, so unless a stop request sets it, teardown keeps the agents for the next
  // daemon. The options receive this same atomic, so a write through any copy of the pointer
  // reaches the orchestrator.
  auto end_agents_on_shutdown = std::make_shared<std::atomic<bool>>(false);
  Shared<OrchestratorHubAdapter> orchestrator_hub = MakeShared<OrchestratorHubAdapter>(in.hub.connection, *end_reasons);
  SessionTitleParts titles = BuildSessionTitles(in, in.agents.state->Table());
  auto orchestrator_consent = std::make_shared<LaunchConsentAdapter>(*in.permissions.consent_gate);
  auto takeover_hosts = std::make_shared<OrchestratorSessions>(agent_view);
  // Terminal mirrors: agents' output and resizes reach the server over the
  // fan-outs the output pump (made after the orchestrator) keeps.
  Shared<AgentTerminalFanouts> terminal_fanouts = MakeShared<AgentTerminalFanouts>();
  // The server connection is passed as a weak pointer, so the mirrors do not prolong its life. The
  // fan-outs go in as a handle, and the same handle is kept in the struct for the output pump, so
  // both work on one set.
  Shared<OutputPumpMirrors> pump_mirrors = MakeShared<OutputPumpMirrors>(
      in.executor, terminal_fanouts,
      MakeShared<TerminalMirrorHubAdapter>(std::weak_ptr<ServerConnection>(in.hub.connection)), in.stopping,
      SystemClock());
  Shared<HandoffSessionFollowers> session_followers = SessionFollowers(in, takeover_hosts);
  // Fills every member except `resume_probe` and `orchestrator`, which are plain shared pointers
  // and stay null for now. The two assignments below set them, the probe first. A helper that
  // receives `o` in between must not dereference a member that is still null.
  Orchestration o{
      .admission_fence = admission_fence,
      .end_agents_on_shutdown = end_agents_on_shutdown,
      .end_reasons = end_reasons,
      .orchestrator_hub = orchestrator_hub,
      .titles = titles,
      .orchestrator_consent = orchestrator_consent,
      .takeover_hosts = takeover_hosts,
      .account_chooser = MakeShared<RegistryAccountChooser>(config.paths.accounts, config.paths.vendor_homes),
      .terminal_fanouts = terminal_fanouts,
      .pump_mirrors = pump_mirrors,
      .session_followers = session_followers};
  // The pipeline, made after the orchestrator, is given the ledger, the
  // followers and the epoch it needs at every launch.
  o.resume_probe = std::make_shared<InPlaceResumeProbe>(
      InPlaceResumeParts{.factories = in.runtimes.factories,
                         .hosted = *o.takeover_hosts,
                         .borrow = *w.borrow_authorizer,
                         .harnesses = in.harnesses,
                         .account_homes = {{"claude", ClaudeConfigHome(config)}, {"codex", CodexConfigHome(config)}}},
      LoggerFactory::Instance().CreateLogger("drav.Orchestrator.ResumeProbe"));
  // C++ leaves the order in which these arguments are evaluated open, so OrchestratorOptions and
  // OrchestratorParts must not depend on each other's effects. Both see `o.orchestrator` as null,
  // because the assignment happens only after the constructor has returned.
  o.orchestrator = std::make_shared<AgentOrchestrator>(
      in.executor, *o.orchestrator_hub, OrchestratorOptions(in, o, in.agents.state->Epoch()), OrchestratorParts(in, o),
      in.agents.state, in.agents.readings,
      LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator"));
  // Returning moves at most the handles, not the objects they point to, so references taken above,
  // such as the probe's to the hosted sessions, stay valid in the caller.
  return o;
}

BootResumeRun BuildBootResumeRun(const OrchestrationInputs& in, const Orchestration& made, LaunchPipeline& pipeline) {
  // The same resume goes into the struct and into the service, so the run that the service starts
  // is the one a caller sees through `boot_resume`.
  Shared<BootResume> resume = BuildBootResume(in, made, pipeline);
  return BootResumeRun{.boot_resume = resume,
                       .boot_resume_service = MakeShared<BootResumeService>(in.executor, resume)};
}

}  // namespace drav
