/*
 * Assembles local agent control and puts the status and admission fence handlers beside it.
 * BuildLocalControl first gathers the recording, spawn, account and permission pieces into
 * LocalControlParts, then makes one LocalAgentControl from them. That object is shared: the hub
 * credentials are given it as an observer, the status sources read agent rows from it, and the
 * caller receives it in the result. The fence placed in the parts is the one the fence handler
 * works on, so both see the same fence state.
 */
#include "daemon/host/local_control_builder.h"

#include "core/base/ascii_text.h"
#include "core/harness/hosted_agent.h"
#include "core/harness/opencode/opencode_harness.h"
#include "core/harness/vendor_tables/vendor_harnesses.h"
#include "core/http/brindaval_http_services.h"
#include "daemon/host/daemon_recorder_wiring.h"
#include "daemon/host/orchestrator_hub_adapter.h"
#include "daemon/host/vendor_config_homes.h"
#include "daemon/orchestrator/local/local_agent_control.h"
#include "daemon/orchestrator/local/local_control_parts.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/orchestrator/recording_claim.h"
#include "daemon/orchestrator/reports/session_title_port.h"
#include "daemon/orchestrator/reports/title_resolve_loop.h"
#include "daemon/orchestrator/resume/boot_resume.h"
#include "daemon/permissions/local_permission_bridge.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"
#include "daemon/vendors/claude/claude_launcher.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {
namespace {

// The admission fence's uncounted work: the orchestrator's agents and
// quarantined processes, as admission counts them.
class OrchestratorAgentsWork final : public IUncountedWork {
 public:
  // Keeps only a reference, so the orchestrator that owns this admission has to outlive the
  // object.
  explicit OrchestratorAgentsWork(const LaunchAdmission& admission) : admission_(admission) {}
  // Asks admission on each call and caches nothing: a count of 0 is not busy, a count of 1 already
  // is.
  bool Busy() const override { return admission_.EffectiveCount() > 0; }

 private:
  const LaunchAdmission& admission_;
};

// The local status: the agent rows, pending launches, busy flag and user
// subject of local agent control, the hub link's words and its headless
// vendors.
class HubStatusSources final : public IDaemonStatusSources {
 public:
  // Holds shared pointers to the hub connection and local control, so both last at least as long
  // as this object. The methods ask them afresh on each call, so two reads in a row may differ.
  HubStatusSources(std::shared_ptr<ServerConnection> hub, std::shared_ptr<LocalAgentControl> agents)
      : hub_(std::move(hub)), agents_(std::move(agents)) {}
  std::vector<AgentStatusDto> Agents() const override { return agents_->SnapshotAgentsForStatus(); }
  std::vector<PendingLaunchDto> Pending() const override { return agents_->SnapshotPendingForStatus(); }
  bool Busy() const override { return agents_->BusyForStatus(); }
  std::optional<std::string> UserSubject() const override { return agents_->UserSubject(); }
  std::string ConnectionWord() const override {
    // Status carries the state in lower case: a state named Connected goes out as connected.
    return ToLowerAscii(signalr::HubConnectionStateName(hub_->hub().state()));
  }
  // Passed on as the credentials give it, without the lower-casing that ConnectionWord applies.
  std::optional<std::string> CredentialWord() const override { return hub_->credentials().CredentialHealth(); }
  // Never null as sent: the empty list when the link advertises none.
  std::optional<std::vector<std::string>> HeadlessVendors() const override {
    return hub_->registration().AdvertisedHeadlessVendors();
  }

 private:
  std::shared_ptr<ServerConnection> hub_;
  std::shared_ptr<LocalAgentControl> agents_;
};

}  // namespace

// Expects the parts it dereferences to be present, among them the orchestrator, the recorder, the
// start-up profile, the config root and the worktree manager. The agent registration and output
// pump from `runs` are handed over by dereference, so the result does not keep them alive.
LocalControl BuildLocalControl(const OrchestrationInputs& in, const Orchestration& made, const BootResumeRun& boot,
                               const AgentRuns& runs) {
  const DaemonConfig& config = in.config;
  AgentOrchestrator& orchestrator = *made.orchestrator;
  // The local spawn takes its launcher from here, and its program, account homes and person text
  // from the one `claude_factory`, so these cannot drift apart from the factory's own. The vendor
  // table below has the single key "claude"; another locally spawned vendor would need its own
  // entry.
  const RuntimesAndVendors& runtimes = in.runtimes;
  // Terminal sessions and handed-over transcripts go to the daemon's
  // recorder when the hook is this daemon's; a spawn for an account runs in
  // that account's directory. The local spawn starts Claude Code's
  // configured program as a server launch does, and runs the agent as the
  // pipeline does.
  LocalControlParts control{
      .hub = runs.registration_hub,
      .fence = made.admission_fence,
      .recorder = in.recording.recording->ports,
      .sources = MakeShared<HandedSourceChecks>(
          config.start.profiles->Name(), config.hub.server_url, *config.paths.config_root, ClaudeConfigHome(config),
          in.harnesses->Of<GeminiHarness>().Paths(), in.harnesses->Of<CopilotHarness>().Paths(),
          in.harnesses->Of<CursorHarness>().Paths(), in.harnesses->Of<OpenCodeHarness>().Paths(),
          in.harnesses->Of<KiroHarness>().Paths(), in.harnesses->Of<GrokHarness>().Paths(),
          in.harnesses->Of<MuseHarness>().Paths()),
      .spawn =
          LocalSpawnParts{
              .vendors = {{"claude", LocalSpawnVendor{.launcher = runtimes.claude_launcher,
                                                      .program = MakeShared<FactoryProgram>(runtimes.claude_factory)}}},
              .pty_factory = in.hub.services->Get<IPtyProcessFactory>(),
              .accounts = MakeShared<RegistrySpawnAccounts>(made.account_chooser),
              .account_homes = runtimes.claude_factory->Parts().account_homes,
              .person_text = runtimes.claude_factory->Parts().person_text,
              .bridge = in.permissions.permission_bridge,
              .run = MakeShared<PipelineAgentRun>(in.executor, *runs.agent_registration, *runs.output_pump,
                                                  runs.launch_pipeline->SessionIds()),
              .policy_snapshots = in.permissions.policy_snapshots,
              .policy_uploads = made.orchestrator_hub,
              .pid_records = PidRecordDaemon{.store = in.recovery.Records(),
                                             .daemon_id = HostedAgent::DaemonId(config.hub.name),
                                             .daemon_epoch = config.hub.daemon_epoch.value_or(""),
                                             .clock = SystemClock()}},
      .ledger_agents = boot.boot_resume,
      .server_url = config.hub.server_url,
      .daemon_name = config.hub.name};
  // Renames go to the server's agent-title hook.
  auto local_control = std::make_shared<LocalAgentControl>(
      orchestrator.LocalParts(), *config.paths.config_root, in.recovery, made.titles.port, made.titles.resolution,
      MakeShared<OrchestratorOwnerInput>(orchestrator.Steering()), *in.worktrees.worktree_manager, std::move(control),
      LoggerFactory::Instance().CreateLogger("drav.Orchestrator.LocalAgentControl"));
  // Possible only once local control exists, and it has to come before the return statement, which
  // moves the pointer away and leaves it null.
  in.hub.credentials->ObserveWith(local_control);
  Shared<IDaemonStatusSources> status_sources = MakeShared<HubStatusSources>(in.hub.connection, local_control);
  // Given the sources and the notifier by dereference, so it does not own them. That is why
  // status_sources is returned next to it.
  auto status_ipc = std::make_shared<DaemonStatusIpc>(config, *status_sources, *in.hub.status_notifier);
  // The fence is busy while any agent or quarantined process remains.
  auto fence_ipc =
      std::make_shared<AdmissionFenceIpc>(config.hub.name, config.hub.instance_id, *made.admission_fence,
                                          MakeShared<OrchestratorAgentsWork>(orchestrator.Admission()),
                                          LoggerFactory::Instance().CreateLogger("drav.Control.AdmissionFenceIpc"));
  // Designated initializers follow the order of declaration, and members are destroyed in reverse.
  // The struct therefore lets go of status_ipc before the status_sources it was built on, and of
  // those before its own hold on local_control.
  return LocalControl{.local_control = std::move(local_control),
                      .status_sources = std::move(status_sources),
                      .status_ipc = std::move(status_ipc),
                      .fence_ipc = std::move(fence_ipc)};
}

}  // namespace drav
