#include "daemon/host/composition.h"
#include "daemon/host/daemon_recorder_wiring.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>

#include "core/base/ascii_text.h"
#include "core/git/git_runner.h"
#include "core/http/credentials.h"
#include "core/harness/claude_command_probe.h"
#include "core/harness/claude_paths.h"
#include "core/harness/claude_subagent_files.h"
#include "core/harness/harness_inventory.h"
#include "core/harness/hosted_agent.h"
#include "core/store/daemon_store.h"
#include "daemon/steering/attached_report_hub.h"
#include "daemon/host/attachment_fetching.h"
#include "daemon/steering/mod_attachments.h"
#include "daemon/steering/steering_endpoint.h"
#include "daemon/steering/steering_routes.h"
#include "daemon/steering/steering_switch.h"
#include "daemon/host/daemon_http_services.h"
#include "daemon/host/broker_prompt_withdrawals.h"
#include "daemon/host/claude_screen_notes.h"
#include "daemon/host/ledger_agent_traces.h"
#include "daemon/host/spool_drain_work.h"
#include "daemon/host/legacy_prompt_files.h"
#include "core/http/brindaval_http_services.h"
#include "core/http/brindaval_server.h"
#include "daemon/hub/agent_run_event_pump.h"
#include "daemon/hub/experimental_settings_watcher.h"
#include "core/recording/transcript_journal_sweep.h"
#include "core/fs/secure_random.h"
#include "core/resume/resume_ledger.h"
#include "daemon/orchestrator/resume/agent_resume_ledger.h"
#include "daemon/orchestrator/resume/boot_resume.h"
#include "core/repo/repo_path_store.h"
#include "daemon/host/local_source_answers.h"
#include "daemon/hub/repo_matcher.h"
#include "daemon/hub/repo_store_watcher.h"
#include "daemon/hub/server_connection.h"
#include "daemon/lifecycle/daemon_heartbeat.h"
#include "daemon/lifecycle/restart_strategies.h"
#include "daemon/lifecycle/supervision.h"
#include "core/async/spawn.h"
#include "daemon/host/agent_control_routes.h"
#include "daemon/host/capability_refresh_binding.h"
#include "daemon/host/reviewer_certification_facts.h"
#include "daemon/host/launch_model_reports.h"
#include "daemon/host/acp_launch_parts.h"
#include "daemon/host/acp_launch_wiring.h"
#include "daemon/host/acp_runtime_factories.h"
#include "daemon/host/orchestrator_admission_parts.h"
#include "daemon/host/orchestrator_steering_binding.h"
#include "daemon/host/consent_wedge_wiring.h"
#include "daemon/host/permission_bridge_wiring.h"
#include "daemon/host/pty_launch_parts.h"
#include "daemon/host/startup_vendors.h"
#include "daemon/host/terminal_mirror_hub.h"
#include "daemon/orchestrator/reports/agent_command_reports.h"
#include "daemon/orchestrator/reports/agent_registration.h"
#include "daemon/orchestrator/local/local_agent_control.h"
#include "daemon/orchestrator/reaping/orchestrator_reaping.h"
#include "daemon/orchestrator/steering/borrowed_snapshot_refresh.h"
#include "daemon/orchestrator/steering/orchestrator_steering.h"
#include "daemon/orchestrator/launch/flow_services.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/orchestrator/launch/launch_watchers.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/stop/failed_launch_records.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"
#include "daemon/vendors/claude/claude_launcher.h"
#include "daemon/worktrees/borrow_authorizer.h"
#include "daemon/pty/unix_pty_process.h"
#include "daemon/pty/unix_spawner_thread.h"
#include "daemon/worktrees/worktree_manager.h"
#include "transcripts/claude/claude_judge_declarations.h"
#include "transcripts/claude/claude_transcript_events.h"
#include "transcripts/codex/codex_rollout_events.h"
#include "daemon/vendors/codex/codex_reviewer_model_resolver.h"
#include "daemon/vendors/codex/launch/codex_app_server_runtimes.h"
#include "daemon/vendors/codex/launch/codex_hosted_agent_runtime_factory.h"
#include "daemon/vendors/codex/launch/codex_launcher.h"
#include "daemon/host/headless_prompt_answers.h"
#include "transcripts/claude/claude_transcript_scans.h"
#include "transcripts/user_messages.h"
#include "recording/redaction/secret_line_redactor.h"
#include "daemon/host/handoff_wiring.h"
#include "daemon/orchestrator/handoff/handoff_probe.h"
#include "daemon/orchestrator/in_place/in_place_launch.h"
#include "daemon/orchestrator/in_place/in_place_resume_probe.h"
#include "daemon/orchestrator/handoff/handoff_session_followers.h"
#include "daemon/orchestrator/handoff/source_lease_keeper.h"
#include "daemon/orchestrator/stop/handoff_outcome_store.h"

namespace drav {
namespace {

std::shared_ptr<IHostedService> Placeholder(const char* name) { return std::make_shared<PlaceholderService>(name); }

class LocalControlService final : public BackgroundService {
 public:
  LocalControlService(boost::asio::any_io_executor executor, std::shared_ptr<LocalControlServer> server)
      : BackgroundService(std::move(executor)), server_(std::move(server)) {}
  std::string_view Name() const override { return "LocalControlServer"; }
  boost::asio::awaitable<void> StopAsync() override {
    co_await BackgroundService::StopAsync();
    co_await server_->StopAsync();
  }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override { co_await server_->RunAsync(stopping); }

 private:
  std::shared_ptr<LocalControlServer> server_;
};

class RestartCoordinatorService final : public BackgroundService {
 public:
  RestartCoordinatorService(boost::asio::any_io_executor executor, std::shared_ptr<RestartCoordinator> coordinator)
      : BackgroundService(std::move(executor)), coordinator_(std::move(coordinator)) {}
  std::string_view Name() const override { return "RestartCoordinator"; }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override { co_await coordinator_->ExecuteAsync(stopping); }

 private:
  std::shared_ptr<RestartCoordinator> coordinator_;
};

// A periodic loop's tick. Debug builds let the daemon tests shorten it
// through the named variable (milliseconds, at most a minute), so that a
// replaced program is noticed, a spool drained or the accounts sent again
// within a test's patience; release builds always use the fixed tick.
std::chrono::nanoseconds DebugTick(const char* variable, std::chrono::nanoseconds tick) {
#ifndef NDEBUG
  if (const char* text = std::getenv(variable); text != nullptr) {
    char* end = nullptr;
    const long milliseconds = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && milliseconds > 0 && milliseconds <= 60'000) {
      return std::chrono::milliseconds(milliseconds);
    }
  }
#else
  (void)variable;
#endif
  return tick;
}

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

class ExperimentalSettingsService final : public BackgroundService {
 public:
  ExperimentalSettingsService(boost::asio::any_io_executor executor, std::unique_ptr<ExperimentalSettingsWatcher> watcher)
      : BackgroundService(std::move(executor)), watcher_(std::move(watcher)) {}
  std::string_view Name() const override { return "ExperimentalSettingsWatcher"; }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override { co_await watcher_->RunAsync(stopping); }

 private:
  std::unique_ptr<ExperimentalSettingsWatcher> watcher_;
};

// The rows of every request but the server's own three (hello, restart,
// agent resume). A request whose owner is not built is answered as such.
ControlRoutes BuildControlRoutes(DaemonComposition& c) {
  ControlRoutes routes;
  for (FrameType type : {FrameType::kSpawn, FrameType::kAttach, FrameType::kList, FrameType::kStop,
                         FrameType::kStopV2, FrameType::kSendText,
                         FrameType::kSendTextWithAttachments, FrameType::kAttachWithRuntime,
                         FrameType::kAgentSession, FrameType::kAccountsSubscribe, FrameType::kSessionRename,
                         FrameType::kHandoffProbe, FrameType::kHandoffOutcomeQuery, FrameType::kResumeProbe,
                         FrameType::kRecordSource, FrameType::kFinishSource, FrameType::kDisableSession,
                         FrameType::kRecordTerminalSource, FrameType::kAgentCommands}) {
    routes.AddNotServedYet(type);
  }
  // Replaces the placeholders of the agent requests it serves.
  AddAgentControlRoutes(routes, *c.local_control);
  routes.AddText(FrameType::kHandoffProbe, [probe = c.handoff_probe](std::string text,
                                                                    std::shared_ptr<ControlConnection> connection,
                                                                    CancelToken token) {
    return probe->HandleProbeAsync(std::move(text), std::move(connection), std::move(token));
  });
  routes.AddText(FrameType::kHandoffOutcomeQuery, [probe = c.handoff_probe](
                                                      std::string text, std::shared_ptr<ControlConnection> connection,
                                                      CancelToken token) {
    return probe->HandleOutcomeQueryAsync(std::move(text), std::move(connection), std::move(token));
  });
  routes.AddText(FrameType::kResumeProbe, [probe = c.resume_probe](std::string text,
                                                                  std::shared_ptr<ControlConnection> connection,
                                                                  CancelToken token) {
    return probe->HandleProbeAsync(std::move(text), std::move(connection), std::move(token));
  });
  routes.Add(FrameType::kAccountsSubscribe, [ipc = c.accounts.ipc](LocalFrame, std::shared_ptr<ControlConnection> connection,
                                                                CancelToken token) {
    return ipc->HandleSubscribeAsync(std::move(connection), std::move(token));
  });
  for (FrameType type : {FrameType::kConsentSubscribe, FrameType::kConsentSubscribeV2}) {
    routes.Add(type, [consent = c.consent_ipc](LocalFrame, std::shared_ptr<ControlConnection> connection,
                                               CancelToken token) {
      return consent->HandleSubscribeAsync(std::move(connection), std::move(token));
    });
  }
  for (FrameType type : {FrameType::kConsentResolve, FrameType::kConsentResolveV2}) {
    const bool prompt_id_required = type == FrameType::kConsentResolveV2;
    routes.AddText(type, [consent = c.consent_ipc, prompt_id_required](
                             std::string text, std::shared_ptr<ControlConnection> connection, CancelToken token) {
      return consent->HandleResolveAsync(std::move(text), std::move(connection), std::move(token),
                                         prompt_id_required);
    });
  }
  routes.Add(FrameType::kConsentRulesGet,
             [consent = c.consent_ipc](LocalFrame, std::shared_ptr<ControlConnection> connection, CancelToken token) {
               return consent->HandleRulesGetAsync(std::move(connection), std::move(token));
             });
  routes.AddText(FrameType::kConsentRulesPut, [consent = c.consent_ipc](std::string text,
                                                                       std::shared_ptr<ControlConnection> connection,
                                                                       CancelToken token) {
    return consent->HandleRulesPutAsync(std::move(text), std::move(connection), std::move(token));
  });
  routes.AddText(FrameType::kConsentRulesPutV2, [consent = c.consent_ipc](
                                                   std::string text, std::shared_ptr<ControlConnection> connection,
                                                   CancelToken token) {
    return consent->HandleRulesPutV2Async(std::move(text), std::move(connection), std::move(token));
  });
  routes.Add(FrameType::kStatusSubscribe,
             [status = c.status_ipc](LocalFrame, std::shared_ptr<ControlConnection> connection, CancelToken token) {
               return status->HandleSubscribeAsync(std::move(connection), std::move(token));
             });
  routes.AddText(FrameType::kAdmissionFenceAcquire,
                 [fence = c.fence_ipc](std::string text, std::shared_ptr<ControlConnection> connection,
                                       CancelToken token) {
                   return fence->HandleAcquireAsync(std::move(text), std::move(connection), std::move(token));
                 });
  routes.AddText(FrameType::kShutdown,
                 [shutdown = c.shutdown_ipc](std::string text, std::shared_ptr<ControlConnection> connection,
                                             CancelToken token) {
                   return shutdown->HandleAsync(std::move(text), std::move(connection), std::move(token));
                 });
  routes.AddText(FrameType::kDaemonSettingsPut, [settings = c.settings_ipc](std::string text,
                                                                         std::shared_ptr<ControlConnection> connection,
                                                                         CancelToken token) {
    return settings->HandlePutAsync(std::move(text), std::move(connection), std::move(token));
  });
  routes.AddText(FrameType::kSteeringSet, [steering = c.steering_switch](std::string text,
                                                                     std::shared_ptr<ControlConnection> connection,
                                                                     CancelToken token) {
    return steering->HandleSetAsync(std::move(text), std::move(connection), std::move(token));
  });
  routes.Add(FrameType::kPermissionSubscribe, [permissions = c.permission_ipc](
                                                 LocalFrame, std::shared_ptr<ControlConnection> connection,
                                                 CancelToken token) {
    return permissions->HandleSubscribeAsync(std::move(connection), std::move(token));
  });
  routes.AddText(FrameType::kPermissionResolve, [permissions = c.permission_ipc](
                                                     std::string text, std::shared_ptr<ControlConnection> connection,
                                                     CancelToken token) {
    return permissions->HandleResolveAsync(std::move(text), std::move(connection), std::move(token));
  });
  return routes;
}

// The process's credential source, looked up at each call: the hub link
// watches what it resolves, and local agent control keeps the signed-in
// user's subject from every resolution (once it exists).
class RegisteredCredentials final : public ICredentialSource {
 public:
  explicit RegisteredCredentials(std::shared_ptr<ServiceCollection> services) : services_(std::move(services)) {}
  boost::asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken cancel) override {
    Result<CredentialState> state = co_await services_->Get<ICredentialSource>()->ResolveAsync(std::move(cancel));
    Observe(state);
    co_return state;
  }
  boost::asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string> rejected,
                                                              CancelToken cancel) override {
    Result<CredentialState> state =
        co_await services_->Get<ICredentialSource>()->RotateAsync(std::move(rejected), std::move(cancel));
    Observe(state);
    co_return state;
  }
  void ObserveWith(std::weak_ptr<LocalAgentControl> observer) { observer_ = std::move(observer); }

 private:
  void Observe(const Result<CredentialState>& state) {
    if (!state) return;
    if (std::shared_ptr<LocalAgentControl> observer = observer_.lock()) observer->ObserveCredential(*state);
  }

  std::shared_ptr<ServiceCollection> services_;
  std::weak_ptr<LocalAgentControl> observer_;
};

// Claude Code's configuration home: the one start-up found
// (CLAUDE_CONFIG_DIR, else ~/.claude).
std::string ClaudeConfigHome(const DaemonConfig& config) {
  if (auto found = config.paths.vendor_homes.find(HarnessId::kClaude); found != config.paths.vendor_homes.end()) {
    return found->second;
  }
  return (std::filesystem::path(config.paths.home->path) / ".claude").string();
}

// The admission fence's uncounted work: the orchestrator's agents and
// quarantined processes, as admission counts them.
class OrchestratorAgentsWork final : public IUncountedWork {
 public:
  explicit OrchestratorAgentsWork(const LaunchAdmission& admission) : admission_(admission) {}
  bool Busy() const override { return admission_.EffectiveCount() > 0; }

 private:
  const LaunchAdmission& admission_;
};

// Codex's configuration home: the one start-up found (CODEX_HOME, else
// ~/.codex).
std::string CodexConfigHome(const DaemonConfig& config) {
  if (auto found = config.paths.vendor_homes.find(HarnessId::kCodex); found != config.paths.vendor_homes.end()) {
    return found->second;
  }
  return (std::filesystem::path(config.paths.home->path) / ".codex").string();
}

// The local status: the agent rows, pending launches, busy flag and user
// subject of local agent control, the hub link's words and its headless
// vendors.
class HubStatusSources final : public IDaemonStatusSources {
 public:
  HubStatusSources(std::shared_ptr<ServerConnection> hub, std::shared_ptr<LocalAgentControl> agents)
      : hub_(std::move(hub)), agents_(std::move(agents)) {}
  std::vector<AgentStatusDto> Agents() const override { return agents_->SnapshotAgentsForStatus(); }
  std::vector<PendingLaunchDto> Pending() const override { return agents_->SnapshotPendingForStatus(); }
  bool Busy() const override { return agents_->BusyForStatus(); }
  std::optional<std::string> UserSubject() const override { return agents_->UserSubject(); }
  std::string ConnectionWord() const override {
    return ToLowerAscii(signalr::HubConnectionStateName(hub_->hub().state()));
  }
  std::optional<std::string> CredentialWord() const override { return hub_->CredentialHealth(); }
  // Never null as sent: the empty list when the link advertises none.
  std::optional<std::vector<std::string>> HeadlessVendors() const override {
    return hub_->registration().AdvertisedHeadlessVendors();
  }

 private:
  std::shared_ptr<ServerConnection> hub_;
  std::shared_ptr<LocalAgentControl> agents_;
};

// Posts the queued agent-run events. The HTTP client is built when the
// service starts, so composing the daemon reaches no server.
class AgentRunEventService final : public BackgroundService {
 public:
  AgentRunEventService(boost::asio::any_io_executor executor, std::shared_ptr<ServiceCollection> services,
                       std::shared_ptr<ServerConnection> connection, std::string server_url)
      : BackgroundService(std::move(executor)),
        services_(std::move(services)),
        connection_(std::move(connection)),
        server_url_(std::move(server_url)) {}
  std::string_view Name() const override { return "AgentRunEventPump"; }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override {
    std::shared_ptr<ICredentialSource> credentials = connection_->credential_source();
    if (!credentials && services_->Contains<ICredentialSource>()) credentials = services_->Get<ICredentialSource>();
    pump_ = std::make_shared<AgentRunEventPump>(
        connection_->reports().agent_run_events(), server_url_,
        connection_->AgentRunEventClient((*services_->Get<HttpClientFactory>())(kAnonymousClientName)),
        std::move(credentials), SystemClock(), LoggerFactory::Instance().CreateLogger("drav.Hub.AgentRunEventQueue"));
    connection_->reports().SetRunEventPoster(pump_);
    co_await pump_->RunAsync(stopping);
  }

 private:
  std::shared_ptr<ServiceCollection> services_;
  std::shared_ptr<ServerConnection> connection_;
  std::string server_url_;
  std::shared_ptr<AgentRunEventPump> pump_;
};

// Stops the attachments' sweep and writes with the daemon.
class ModAttachmentsService final : public IHostedService {
 public:
  explicit ModAttachmentsService(std::shared_ptr<ModAttachments> attachments) : attachments_(std::move(attachments)) {}
  std::string_view Name() const override { return "ModAttachments"; }
  boost::asio::awaitable<void> StartAsync(CancelToken) override { co_return; }
  boost::asio::awaitable<void> StopAsync() override { co_await attachments_->StopAsync(); }

 private:
  std::shared_ptr<ModAttachments> attachments_;
};

// Binds the steering socket while steering is on, from start to stop.
class SteeringSwitchService final : public IHostedService {
 public:
  explicit SteeringSwitchService(std::shared_ptr<SteeringSwitch> steering) : steering_(std::move(steering)) {}
  std::string_view Name() const override { return "SteeringSwitch"; }
  boost::asio::awaitable<void> StartAsync(CancelToken stopping) override { co_await steering_->StartAsync(stopping); }
  boost::asio::awaitable<void> StopAsync() override { co_await steering_->StopAsync(CancelToken()); }

 private:
  std::shared_ptr<SteeringSwitch> steering_;
};

// Sends the daemon's repositories again when they change on disk.
class RepoStoreWatcherService final : public BackgroundService {
 public:
  RepoStoreWatcherService(boost::asio::any_io_executor executor, std::shared_ptr<ServerConnection> connection)
      : BackgroundService(std::move(executor)), watcher_(std::move(connection), SystemClock()) {}
  std::string_view Name() const override { return "RepoStoreWatcher"; }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override { co_await watcher_.RunAsync(stopping); }

 private:
  RepoStoreWatcher watcher_;
};

// The transcript journal sweep, a pass a day on the host's stop token. The
// start-up pass is run by the start-up sequence.
class TranscriptJournalSweepService final : public BackgroundService, private ILiveJournalStems {
 public:
  TranscriptJournalSweepService(boost::asio::any_io_executor executor, std::string state_directory,
                                std::weak_ptr<AgentOrchestrator> orchestrator, std::shared_ptr<JournalPathLocks> locks)
      : BackgroundService(std::move(executor)),
        orchestrator_(std::move(orchestrator)),
        locks_(std::move(locks)),
        sweep_(std::move(state_directory), SystemClock(),
               LoggerFactory::Instance().CreateLogger("drav.Recording.TranscriptJournalSweep"), *this, *locks_) {}
  std::string_view Name() const override { return "TranscriptJournalSweep"; }
  TranscriptJournalSweep& Sweep() { return sweep_; }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override { co_await sweep_.RunAsync(stopping); }

 private:
  bool IsLiveJournalStem(std::string_view stem) const override {
    std::shared_ptr<AgentOrchestrator> orchestrator = orchestrator_.lock();
    return orchestrator && orchestrator->Table().IsLiveJournalStem(stem);
  }

  std::weak_ptr<AgentOrchestrator> orchestrator_;
  std::shared_ptr<JournalPathLocks> locks_;
  TranscriptJournalSweep sweep_;
};

// The orchestrator's hosted sessions, for the attachment registry that is
// built before it: until the orchestrator is set, and after it is gone, no
// session is hosted.
class OrchestratorHostedSessions final : public IHostedSessionCheck {
 public:
  void Set(std::weak_ptr<AgentOrchestrator> orchestrator) { orchestrator_ = std::move(orchestrator); }
  bool Hosts(const std::string& canonical_session, int pid) const override {
    const std::shared_ptr<AgentOrchestrator> live = orchestrator_.lock();
    return live && live->Hosts(canonical_session, pid);
  }

 private:
  std::weak_ptr<AgentOrchestrator> orchestrator_;
};

}  // namespace

// Registration order of the daemon's components. Rows whose subsystem is not
// built yet are comments; hosted services not built yet are placeholders that
// keep their place in the start and stop order.
BootResumeService::BootResumeService(boost::asio::any_io_executor executor, std::shared_ptr<BootResume> resume)
    : executor_(std::move(executor)), resume_(std::move(resume)) {}

boost::asio::awaitable<void> BootResumeService::StartAsync(CancelToken) { co_return; }

void BootResumeService::Begin(CancelToken stopping) {
  if (running_) return;
  running_ = SharedResult<bool>::Start(
      executor_, [](std::shared_ptr<BootResume> resume, CancelToken stopping) -> boost::asio::awaitable<bool> {
        co_await resume->ResumeOnBootAsync(std::move(stopping));
        co_return true;
      }(resume_, std::move(stopping)));
}

boost::asio::awaitable<void> BootResumeService::StopAsync() {
  if (running_) co_await running_->Await();
}

Result<DaemonComposition> ComposeDaemon(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                        std::shared_ptr<const HarnessRegistry> harnesses, ProfileOverrides overrides,
                                        MachineAuth machine, StopCause* stop_cause) {
  if (harnesses == nullptr) throw std::logic_error("the daemon's composition needs the harness registry");
  DaemonComposition c;
  // The vendor transcript projectors and signal readers, before anything
  // looks one up.
  ClaudeTranscripts::Register();
  CodexTranscripts::Register();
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
  // Only our own successor receives the machine secret again.
  const std::optional<std::string> client_secret = machine.client_secret;
  AddDaemonHttp(*c.services, *config.paths.config_root, config, std::move(overrides), std::move(machine));
  // The change signal of status streams comes first: the hub link and the
  // settings request pulse it.
  c.status_notifier = std::make_shared<DaemonStatusNotifier>();
  // 10: ServerConnection, whose bearer comes from the process's credential
  // source.
  std::shared_ptr<ServerConnection> hub_connection;
  std::shared_ptr<RegisteredCredentials> credentials = std::make_shared<RegisteredCredentials>(c.services);
  {
    ServerConnectionOptions options;
    options.credential_source = credentials;
    // The orchestrator's answers about its agents, connected once it is
    // built (below).
    c.registration_source = std::make_shared<OrchestratorRegistrationSource>(executor);
    auto connection = std::make_shared<ServerConnection>(executor, config, c.status_notifier, *c.registration_source,
                                                         *c.registration_source, std::move(options));
    hub_connection = connection;
    c.server_connection = std::move(connection);
  }
  // Hub sign-in: a changed sign-in restarts the recording hub link,
  // which takes its bearer and its refusal report from the same source.
  {
    auto recording_sign_in = std::make_shared<RecordingHubSignIn>(
        hub_connection->credential_source(), LoggerFactory::Instance().CreateLogger("drav.Hub.RecordingHub"));
    // Held by the composition, not the service collection: its credential
    // source holds the collection, and a cycle would never be freed.
    hub_connection->Observe(recording_sign_in);
    c.recording_sign_in = std::move(recording_sign_in);
  }
  // 11: the clock: SystemClock().
  // The resume ledgers, main and participants; start-up loads them.
  c.resume_ledger = std::make_shared<ResumeLedger>(
      ResumeLedgerStore::MainFor(*config.paths.store, config.hub.name, SystemClock()),
      ResumeLedgerStore::ParticipantsFor(*config.paths.store, config.hub.name, SystemClock()),
      LoggerFactory::Instance().CreateLogger("drav.Resume.ResumeLedger"));
  // 12-18: LaunchConsentStore, LaunchConsentDecisionLog
  //   ("consent-decisions.jsonl", 1 MiB), LaunchConsentGate,
  //   LaunchConsentBroker (the gate's prompter), LaunchConsentIpc.
  {
    const std::string state = config.paths.store->StateDirectory(config.hub.name);
    c.consent_store = std::make_shared<LaunchConsentStore>(
        state, LoggerFactory::Instance().CreateLogger("drav.Permissions.LaunchConsentStore"));
    c.consent_log = std::make_shared<LaunchConsentDecisionLog>(
        state, LoggerFactory::Instance().CreateLogger("drav.Permissions.LaunchConsentDecisionLog"));
    c.consent_broker = std::make_shared<LaunchConsentBroker>(
        executor, LoggerFactory::Instance().CreateLogger("drav.Permissions.LaunchConsentBroker"));
    c.consent_gate =
        std::make_shared<LaunchConsentGate>(*c.consent_store, *c.consent_log, c.consent_broker.get(), SystemClock(),
                                            LoggerFactory::Instance().CreateLogger("drav.Permissions.LaunchConsentGate"));
    c.consent_ipc = std::make_shared<LaunchConsentIpc>(
        *c.consent_broker, *c.consent_store, config.hub.name, config.hub.server_url,
        LoggerFactory::Instance().CreateLogger("drav.Permissions.LaunchConsentIpc"));
  }
  // 85: ModAttachments, built before the orchestrator that registers its
  // attachments again after each reconnect.
  auto hosted_sessions = std::make_shared<OrchestratorHostedSessions>();
  c.attachments = std::make_shared<ModAttachments>(
      executor, std::make_shared<HubAttachedReports>(hub_connection), hosted_sessions,
      ModAttachmentStore(config.paths.store->SteeringAttachmentsPath(config.hub.name), SystemClock(),
                         LoggerFactory::Instance().CreateLogger("drav.Steering.ModAttachmentStore")),
      *c.consent_store, SystemClock(), c.status_notifier,
      LoggerFactory::Instance().CreateLogger("drav.Steering.ModAttachments"));
  c.attachments->Start();
  // Capability refresh: a settings change re-advertises; the run is attached
  // once the runtime factories exist (below).
  auto capability_requests = std::make_shared<CapabilityRefreshRequests>();
  c.settings_ipc = std::make_shared<DaemonSettingsIpc>(
      config, *c.status_notifier, LoggerFactory::Instance().CreateLogger("drav.Control.DaemonSettingsIpc"),
      capability_requests);
  // 19-21: AdmissionFence, AdmissionFenceIpc (built with the orchestrator
  // whose agents keep it busy, below), DaemonShutdownIpc (built with the
  // restart coordinator it asks, below).
  c.admission_fence = std::make_shared<AdmissionFence>(
      config.paths.store->RetiringMarkerPath(config.hub.name), config.hub.instance_id, SystemClock(),
      LoggerFactory::Instance().CreateLogger("drav.Control.AdmissionFence"));
  // 22-24: PermissionPromptBroker, PermissionIpc, PermissionDecisionLog
  //   ("permission-decisions.jsonl", 1 MiB). The one broker also serves
  //   the ACP permission surfaces and the orchestrator.
  c.permission_prompts = std::make_shared<PermissionPromptBroker>(executor);
  c.permission_ipc = std::make_shared<PermissionIpc>(
      *c.permission_prompts, LoggerFactory::Instance().CreateLogger("drav.Permissions.PermissionIpc"));
  c.permission_log = std::make_shared<PermissionDecisionLog>(
      config.paths.store->StateDirectory(config.hub.name),
      LoggerFactory::Instance().CreateLogger("drav.Permissions.PermissionDecisionLog"));
  // 25-26: PolicySnapshotProvider, PolicyJudgeGateway (the hook lane's
  // server client, which the permission seams consult).
  c.policy_snapshots = std::make_shared<PolicySnapshotProvider>(*config.paths.config_root);
  c.policy_judge = PolicyJudgeGateway::ForHook(c.services->Get<IBrindavalHttpClient>(),
                                               config.hub.server_url.empty() ? std::nullopt
                                                                         : std::optional<std::string>(config.hub.server_url),
                                               SystemClock());
  // 27-28: DaemonStatusNotifier (above), DaemonStatusIpc, built with local
  // agent control whose rows it shows (below).
  // 29-31: ILoopbackPortSource, LocalPermissionBridge, started first and
  // disposed of last. Its hooks reach the orchestrator once it is built.
  c.permission_hooks = std::make_shared<OrchestratorPermissionHooks>();
  c.permission_server = std::make_shared<HubPermissionRequestServer>(hub_connection);
  c.policy_decision_events = std::make_shared<HubPolicyDecisionEvents>(hub_connection);
  // Claude Code's judge hears the session's typed turns and earlier
  // refusals, read from its transcripts (state under the configuration root).
  c.claude_judge_declarations = std::make_shared<ClaudeTranscriptJudgeDeclarations>(*config.paths.config_root);
  c.policy_redactor = std::make_shared<SecretLineRedactor>();
  c.codex_policy_seam = std::make_shared<CodexPtyPolicySeam>(
      *c.policy_judge, *c.policy_redactor, SystemClock(),
      LoggerFactory::Instance().CreateLogger("drav.Permissions.CodexPtyPolicySeam"));
  c.claude_policy_seam = std::make_shared<ClaudeHostedPolicySeam>(
      *c.policy_judge, *c.claude_judge_declarations, *c.policy_redactor, SystemClock(),
      LoggerFactory::Instance().CreateLogger("drav.Permissions.ClaudeHostedPolicySeam"));
  c.permission_bridge = std::make_shared<LocalPermissionBridge>(
      executor, LoggerFactory::Instance().CreateLogger("drav.Permissions.LocalPermissionBridge"),
      std::make_shared<EphemeralLoopbackPortSource>(), SystemClock(),
      LocalPermissionBridge::Parts{.hooks = *c.permission_hooks,
                                   .broker = *c.permission_prompts,
                                   .decisions = *c.permission_log,
                                   .server = *c.permission_server,
                                   .claude_seam = *c.claude_policy_seam,
                                   .codex_seam = *c.codex_policy_seam,
                                   .events = *c.policy_decision_events});
  host.Add(std::make_shared<PermissionBridgeService>(c.permission_bridge));
  // The posting side of the connection's agent-run event queue.
  host.Add(std::make_shared<AgentRunEventService>(executor, c.services, hub_connection, config.hub.server_url));
  // 32: the one thread every pseudo-terminal child is forked from, started
  // here and disposed by the teardown's "spawner-retire" step.
  c.services->AddInstance(std::make_shared<UnixSpawnerThread>());
  // 33: the pseudo-terminal factory over it; it keeps the spawner alive.
  c.services->AddSingleton<IPtyProcessFactory>([](const ServiceCollection& services) {
    std::shared_ptr<UnixSpawnerThread> spawner = services.Get<UnixSpawnerThread>();
    auto factory = std::make_shared<UnixPtyProcessFactory>(*spawner, SystemClock());
    return std::shared_ptr<IPtyProcessFactory>(factory.get(), [factory, spawner](IPtyProcessFactory*) {});
  });
  // Short-lived children, and the one git runner every git child of the
  // daemon starts through.
  c.process_runner = std::make_shared<ProcessRunner>();
  c.git_runner = std::make_shared<GitRunner>(*c.process_runner, SystemClock());
  // 34-35: ISnapshotBarrier, WorktreeManager.
  c.snapshot_barrier = std::make_shared<NoSnapshotBarrier>();
  c.worktree_manager = std::make_shared<WorktreeManager>(
      config, LoggerFactory::Instance().CreateLogger("drav.Worktrees.WorktreeManager"), *c.snapshot_barrier,
      *c.git_runner);
  // 36: RepoMatcher, for the server's repository lookups.
  c.repo_matcher = std::make_shared<RepoMatcher>(
      config, SystemClock(), LoggerFactory::Instance().CreateLogger("drav.Hub.RepoMatcher"), *c.git_runner,
      RepoMatcher::Options{.store = std::make_shared<RepoPathStore>(*config.paths.config_root, SystemClock())});
  // 37: the attachment downloads (the server's background client, with the
  // daemon's bearer); then the legacy prompt-file sweep, whose failure fails
  // the start-up.
  const auto attachment_fetcher = std::make_shared<DaemonAttachmentFetcher>(std::make_shared<AttachmentFetcher>(
      *c.services->Get<IBrindavalHttpClient>(), config.hub.server_url,
      LoggerFactory::Instance().CreateLogger("drav.Worktrees.AttachmentFetcher")));
  if (auto swept = LegacyPromptFiles::Sweep(config.paths.store->StateDirectory(config.hub.name)); !swept) {
    return swept.error();
  }
  // 38-53: launchers and hosted-agent runtime factories. Claude Code runs on
  // a pseudo-terminal in the agent's working directory; one launcher serves
  // its factory, the local start and the agents' clean-up.
  auto claude_launcher = std::make_shared<ClaudeLauncher>(
      config, harnesses, LoggerFactory::Instance().CreateLogger("drav.Vendors.Claude.ClaudeLauncher"));
  std::shared_ptr<PtyHostedAgentRuntimeFactory> claude_factory;
  {
    // The configured program: the profile's claude_path or DRAV_CLAUDE_PATH,
    // else "claude" on PATH.
    claude_factory = std::make_shared<PtyHostedAgentRuntimeFactory>(
        "claude", config.programs.claude_path, harnesses, claude_launcher, ClaudeReviewerModelResolver::Shared(),
        c.services->Get<IPtyProcessFactory>(), SystemClock(),
        LoggerFactory::Instance().CreateLogger("drav.Runtimes.PtyHostedAgentRuntimeFactory"),
        DaemonPtyLaunchParts(*c.worktree_manager));
    c.factories.push_back(claude_factory);
  }
  // Start-up asks the configured Codex program its version.
  c.codex_version = std::make_shared<ProbedCodexVersion>(config.programs.codex_path);
  // Codex runs on a pseudo-terminal through its launcher, or over its
  // app-server.
  std::optional<std::string> codex_own_cli;
  {
    auto codex_launcher = std::make_shared<CodexLauncher>(
        config, harnesses,
        std::make_shared<CodexMcpInventory>(harnesses, config.programs.codex_path),
        std::make_shared<GitTrackedFiles>(*c.git_runner),
        LoggerFactory::Instance().CreateLogger("drav.Vendors.Codex.CodexLauncher"));
    codex_own_cli = codex_launcher->OwnCli();
    auto codex_pty = std::make_shared<PtyHostedAgentRuntimeFactory>(
        "codex", config.programs.codex_path, harnesses, codex_launcher, std::make_shared<CodexReviewerModelResolver>(),
        c.services->Get<IPtyProcessFactory>(), SystemClock(),
        LoggerFactory::Instance().CreateLogger("drav.Runtimes.PtyHostedAgentRuntimeFactory"),
        DaemonPtyLaunchParts(*c.worktree_manager));
    // Its app-server children ask the person through the server's
    // interaction relay and the launch's policy through the hosted seam.
    auto codex_app_server = std::make_shared<CodexAppServerRuntimes>(CodexAppServerRuntimes::Services{
        .executor = executor,
        .clock = SystemClock(),
        .relay = std::make_shared<ServerInteractionRoute>(executor, hub_connection),
        .judge = c.policy_judge,
        .decisions = c.policy_decision_events,
        .redactor = c.policy_redactor,
        .activity = std::make_shared<AgentClockActivitySource>(),
        .own_cli = codex_launcher->OwnCli(),
        .debug_frames = config.acp.debug_frames});
    c.factories.push_back(std::make_shared<CodexHostedAgentRuntimeFactory>(
        codex_launcher, codex_pty, config, SystemClock(), codex_app_server,
        std::make_shared<LaunchCodexVersion>(codex_launcher), capability_requests, DaemonPtyLaunchParts(*c.worktree_manager),
        LoggerFactory::Instance().CreateLogger("drav.Vendors.Codex.CodexHostedAgentRuntimeFactory")));
  }
  // 54-57: DaemonRecorder, AgentOrchestrator, EvalContextCache, EvalRunner.
  // The recorder connects nothing here: its hub link is built on first need.
  auto capture_scope = std::make_shared<ProfileCaptureScope>(*config.paths.config_root, *config.start.profiles,
                                                             config.paths.home->path, config.hub.server_url);
  c.recording = DaemonRecording::Compose(DaemonRecording::Inputs{
      .executor = executor,
      .config = &config,
      .control = hub_connection.get(),
      .sign_in = c.recording_sign_in,
      .http = c.services->Get<IBrindavalHttpClient>(),
      .capture_scope = capture_scope,
      .runner = c.process_runner.get(),
      .git = c.git_runner.get(),
      .claude_home = ClaudeConfigHome(config),
      .harnesses = harnesses,
      .codex_sessions = CodexPaths(config.paths.home->path, CodexConfigHome(config)).Sessions()});
  // The orchestrator takes over the agent-process recovery that start-up
  // runs first.
  c.process_recovery = std::make_unique<AgentProcessRecovery>(
      AgentProcessRecovery::Options{.state_directory = config.paths.store->StateDirectory(config.hub.name),
                                    .daemon_id = HostedAgent::DaemonId(config.hub.name),
                                    .epoch = config.hub.daemon_epoch.value_or(""),
                                    .clock = SystemClock(),
                                    .uid = ::getuid()},
      // Resume is not built yet: no agent of an earlier run is resumed.
      MakeShared<NoResumePlans>());
  // ACP vendors: the seven factories join the launchers (rows 38-53) after
  // Claude Code, built now that the reviewer consent is applied and the
  // pid-record store exists; their launched agents' transcripts are bound
  // and forwarded over the hub link.
  std::shared_ptr<AcpTranscriptBinder> acp_binder;
  // The process's one table of journal paths: the launches' journals, the
  // failed-launch discard and the sweep exclude each other on a file.
  auto journal_locks = std::make_shared<JournalPathLocks>(SystemClock());
  {
    auto acp_hub = std::make_shared<AcpServerHub>(hub_connection->Client(hub_connection->relays()));
    acp_binder = std::make_shared<AcpTranscriptBinder>(
        executor, acp_hub, &SystemClock(), LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AcpTranscript"));
    AcpFactoryServices acp_services = AcpSharedServices(AcpSharedServicesInputs{
        .executor = executor,
        .connection = hub_connection,
        .pid_records = &c.process_recovery->Records(),
        .daemon_id = HostedAgent::DaemonId(config.hub.name),
        .daemon_epoch = config.hub.daemon_epoch.value_or(""),
        .clock = &SystemClock(),
        .launch = DaemonAcpLaunchParts(config),
        .journals = std::make_shared<AgentTranscriptJournals>(),
        .prompts = c.permission_prompts,
        .decisions = c.permission_log,
        .redactor = std::make_shared<SecretLineRedactor>()});
    for (auto& factory : BuildAcpRuntimeFactories(config, std::move(acp_services))) {
      c.factories.push_back(std::move(factory));
    }
  }
  // The server's requests: reviewer models (over the factories' resolvers),
  // borrow probes, checkout searches and headless prompts (Claude Code and
  // Codex, advertised while their programs are here) are answered here;
  // the evaluation runner is not built, so its requests get the fixed
  // answers.
  auto headless_prompts =
      std::make_shared<HeadlessPromptAnswers>(*c.process_runner, *harnesses, config, host.Stopping());
  hub_connection->registration().SetHeadlessVendors(true, headless_prompts);
  hub_connection->AnswerRequestsWith(ServerRequestAnswerers{
      .evaluations = std::make_shared<NoEvaluationRunner>(),
      .headless_prompts = headless_prompts,
      .local_sources = std::make_shared<LocalSourceAnswers>(config, c.repo_matcher, c.factories, host.Stopping())});
  c.end_agents_on_shutdown = std::make_shared<std::atomic<bool>>(false);
  {
    auto end_reasons = std::make_shared<OrchestratorEndReasons>();
    c.orchestrator_hub = std::make_shared<OrchestratorHubAdapter>(hub_connection, end_reasons);
    c.orchestrator_consent = std::make_shared<LaunchConsentAdapter>(*c.consent_gate);
    c.borrow_authorizer = std::make_shared<BorrowAuthorizer>(config);
    c.handoff_outcomes = std::make_shared<HandoffOutcomeStore>(
        config.paths.store->StateDirectory(config.hub.name), SystemClock(),
        LoggerFactory::Instance().CreateLogger("drav.Orchestrator.HandoffOutcomes"));
    c.takeover_hosts = std::make_shared<OrchestratorSessions>();
    c.handoff_leases = std::make_shared<RelayLeaseHub>(hub_connection->Client(hub_connection->relays()));
    c.takeover_server =
        std::make_shared<BackgroundTakeoverServer>(c.services->Get<IBrindavalHttpClient>(), config.hub.server_url);
    c.handoff_probe = std::make_shared<HandoffProbe>(
        executor, c.worktree_manager, *c.borrow_authorizer, *c.handoff_outcomes, SystemClock(),
        LoggerFactory::Instance().CreateLogger("drav.Orchestrator.HandoffProbe"));
    // Whether a process that outlives a failed resume is still ours, and
    // that process's end (the pipeline, the restart's resume and the resume
    // in place share it).
    c.process_ownership = std::make_shared<StartTokenOwnership>();
    c.resume_termination = std::make_shared<ResumeTermination>(
        *c.process_ownership, LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator"));
    // The run's epoch: the configured one, else chosen once here, so the
    // ledger's entries and the command lane name the same run.
    const std::string epoch = config.hub.daemon_epoch ? *config.hub.daemon_epoch : RandomHex(32);
    auto resume_entries = std::make_shared<AgentResumeLedger>(
        c.resume_ledger, SystemClock(),
        LedgerWriter{.daemon_id = HostedAgent::DaemonId(config.hub.name),
                     .instance_id = config.hub.instance_id,
                     .run_epoch = epoch},
        LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator"));
    // A hand-off successor takes its source over, and an agent that
    // continues an interrupted one its earlier session, once its own
    // session is known; no transcript follower. The hand-off takeovers also
    // keep a resumed session's lease.
    auto session_followers = std::make_shared<HandoffSessionFollowers>(
        c.takeover_hosts,
        std::make_unique<HandoffTakeovers>(executor,
                                           HandoffTakeoverParts{.hub = *c.handoff_leases,
                                                                .outcomes = *c.handoff_outcomes,
                                                                .hosted = *c.takeover_hosts,
                                                                .server = *c.takeover_server,
                                                                .clock = SystemClock()},
                                           host.Stopping(),
                                           LoggerFactory::Instance().CreateLogger("drav.Orchestrator.HandoffTakeover")),
        std::make_unique<ContinuationTakeovers>(
            executor, *c.takeover_server, SystemClock(), host.Stopping(),
            LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator")));
    std::shared_ptr<LaunchPipeline> pipeline;
    {
      LaunchPipelineOptions pipeline_options;
      pipeline_options.hub = c.orchestrator_hub.get();
      pipeline_options.factories = c.factories;
      pipeline_options.repo_checks.allow_list = &config;
      pipeline_options.repo_checks.borrow = c.borrow_authorizer.get();
      pipeline_options.repo_checks.capture_scope = capture_scope;
      // Hosted Claude Code sessions are claimed for the recorder before the
      // program starts.
      pipeline_options.recorder = c.recording->ports.get();
      pipeline_options.borrow = c.borrow_authorizer.get();
      pipeline_options.policy_snapshots = c.policy_snapshots;
      pipeline_options.journals = std::make_shared<LaunchJournals>(executor, SystemClock(), journal_locks,
                                                                   config.paths.store->StateDirectory(config.hub.name));
      pipeline_options.pid_records = PidRecordDaemon{.store = &c.process_recovery->Records(),
                                                     .daemon_id = HostedAgent::DaemonId(config.hub.name),
                                                     .daemon_epoch = config.hub.daemon_epoch.value_or(""),
                                                     .clock = &SystemClock()};
      pipeline_options.server_url = config.hub.server_url;
      pipeline_options.brindaval_path = config.programs.brindaval_path;
      pipeline_options.daemon_id = HostedAgent::DaemonId(config.hub.name);
      pipeline_options.daemon_name = config.hub.name;
      pipeline_options.reviewer_certification = std::make_shared<DaemonReviewerCertificationFacts>(
          harnesses, config.programs.claude_path, hub_connection, capability_requests);
      // Claude Code's slash commands, learned from the configured program
      // (the one the desktop app carries when Claude Code is not on PATH).
      pipeline_options.claude_command_probe = std::make_shared<ClaudeCommandProbe>(
          *c.process_runner, harnesses->LaunchCommand(HarnessId::kClaude, config.programs.claude_path), SystemClock(),
          LoggerFactory::Instance().CreateLogger("drav.Orchestrator.ClaudeCommandProbe"));
      // ACP transcripts: bound once the agent is registered.
      pipeline_options.acp_transcripts = acp_binder;
      pipeline_options.bridge = c.permission_bridge;
      pipeline_options.attachments = attachment_fetcher;
      pipeline_options.daemons_directory = config.paths.store->Root();
      pipeline_options.flow_submissions =
          std::make_shared<ServerFlowSubmissions>(c.services->Get<IBrindavalHttpClient>(), config.hub.server_url);
      pipeline_options.termination = c.resume_termination;
      pipeline = std::make_shared<LaunchPipeline>(
          executor, std::move(pipeline_options),
          LaunchPipelineParts{.resume_ledger = *resume_entries,
                              .session_followers = *session_followers,
                              .notifier = *c.status_notifier,
                              .clock = SystemClock(),
                              .epoch = epoch},
          *c.worktree_manager, LoggerFactory::Instance().CreateLogger("drav.Orchestrator.LaunchPipeline"));
    }
    c.launch_pipeline = pipeline;
    AgentOrchestratorOptions options;
    options.instance_id = config.hub.instance_id;
    options.epoch = epoch;
    options.tool_path = config.paths.process_path.value_or("");
    options.server_url = config.hub.server_url;
    options.config_root = config.paths.config_root->Directory();
    options.stopping = host.Stopping();
    options.pipeline = c.launch_pipeline.get();
    options.consent = c.orchestrator_consent.get();
    options.notifier = c.status_notifier.get();
    options.recovery = c.process_recovery.get();
    options.recorder = c.recording->ports.get();
    options.steering = SteeringSettingsOf(config);
    options.launchers["claude"] = claude_launcher;
    options.loops.link = c.orchestrator_hub.get();
    options.loops.dialog_reports = c.orchestrator_hub;  // open dialogs re-reported after a reconnect
    options.loops.hub_ping = &hub_connection->registration();
    options.loops.end_agents_on_shutdown = c.end_agents_on_shutdown;
    options.loops.spool_drain_period = DebugTick("DRAV_DEBUG_SPOOL_DRAIN_TICK_MS", kSpoolDrainPeriod);
    // Terminal mirrors: agents' output and resizes reach the server through
    // the output pump, set once it is made.
    auto pump_mirrors = std::make_shared<OutputPumpMirrors>(
        executor, std::make_shared<TerminalMirrorHubAdapter>(std::weak_ptr<ServerConnection>(hub_connection)),
        host.Stopping(), SystemClock());
    c.resume_probe = std::make_shared<InPlaceResumeProbe>(
        InPlaceResumeParts{.factories = c.factories,
                           .hosted = *c.takeover_hosts,
                           .borrow = *c.borrow_authorizer,
                           .harnesses = harnesses,
                           .account_homes = {{"claude", ClaudeConfigHome(config)}, {"codex", CodexConfigHome(config)}}},
        LoggerFactory::Instance().CreateLogger("drav.Orchestrator.ResumeProbe"));
    // A session resumed in place passes the probe's checks and is held under
    // the server's lease while it comes up.
    auto in_place = std::make_shared<InPlaceLaunch>(
        InPlaceLaunchParts{.probe = *c.resume_probe,
                           .borrow = *c.borrow_authorizer,
                           .hub = *c.orchestrator_hub,
                           .leases = session_followers->Takeovers(),
                           .termination = *c.resume_termination,
                           .pipeline = *c.launch_pipeline},
        SystemClock(), SourceLeaseSettings{},
        LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator"));
    c.orchestrator = std::make_shared<AgentOrchestrator>(
        executor, *c.orchestrator_hub, *c.admission_fence, std::move(options),
        AgentOrchestratorParts{
            // The daemon stores no attachments; the resume entry is the
            // ledger's, owned worktrees the worktree manager's, reviewer
            // tokens the bridge's.
            .traces = std::make_shared<LedgerAgentTraces>(
                c.resume_ledger, resume_entries, *c.worktree_manager, *c.permission_prompts, *c.permission_bridge,
                LoggerFactory::Instance().CreateLogger("drav.Resume.ResumeLedger")),
            .sign_in = config.start.profiles.has_value()
                           ? std::shared_ptr<ISignInRefresh>(
                                 std::make_shared<StoredSignInRefresh>(c.services, config.start.profiles->Name()))
                           : std::make_shared<NoStoredSignIn>(),
            // The spools' drain; no title resolution yet.
            .spool_drain = std::make_shared<SpoolDrainWork>(
                SystemClock(), *config.paths.config_root, config.hub.server_url, c.services->Get<IBrindavalHttpClient>(),
                TranscriptRoots({ClaudePaths::Projects(ClaudeConfigHome(config)),
                                 CodexPaths(config.paths.home->path, CodexConfigHome(config)).Sessions()}),
                *config.paths.store),
            .title_resolution = std::make_shared<NoPeriodicWork>(),
            .attached_sessions = c.attachments,
            // Status sends go over the hub's report sink, under an ACP
            // runtime's reap verdict.
            .status_send = std::make_shared<ServerAgentStatusSend>(
                executor, std::make_shared<ServerModelReportSink>(hub_connection->Client(hub_connection->reports())),
                LoggerFactory::Instance().CreateLogger("drav.Orchestrator.StatusSend")),
            // A start-up failure's screen is redacted; its capture is kept
            // under "<state>/agents/failed".
            .failed_launches = std::make_shared<StoredFailedLaunches>(
                SystemClock(), config.paths.store->StateDirectory(config.hub.name) + "/agents/failed",
                LoggerFactory::Instance().CreateLogger("drav.Orchestrator.FailedLaunches")),
            .unlinked_warning = std::make_shared<UnlinkedSessionWarning>(
                SystemClock(), LoggerFactory::Instance().CreateLogger("drav.Orchestrator.LaunchWatchers")),
            // The agents' resume entries are kept in the main ledger.
            .session_followers = session_followers,
            .resume_ledger = resume_entries,
            .terminal_mirrors = pump_mirrors,
            // No steering journal yet; a snapshot reviewer's snapshot is
            // rebuilt from its borrowed checkout before each round and its
            // new review context published through the bridge; attachments
            // come from the server; prompts are the daemon's one broker.
            .input_journal = std::make_shared<AgentJournalInput>(),
            .borrowed_snapshots = std::make_shared<RefreshedBorrowedSnapshots>(BorrowedSnapshotRefresh(
                SystemClock(), host.Stopping(),
                MakeShared<DaemonBorrowedSnapshotSources>(
                    *c.worktree_manager, *c.borrow_authorizer, *c.permission_bridge,
                    LoggerFactory::Instance().CreateLogger("drav.Orchestrator.BorrowedSnapshots")),
                LoggerFactory::Instance().CreateLogger("drav.Orchestrator.BorrowedSnapshots"))),
            .attachments = attachment_fetcher,
            .prompts = std::make_shared<BrokerPromptWithdrawals>(*c.permission_prompts),
            // Capacity is the configured limit, the lane the hub's sequenced
            // processor, the owner's claim checked against the negotiated
            // account. No account registry yet: rows carry no label.
            .limit = std::make_shared<ConfiguredAgentLimit>(config),
            .lanes = std::make_shared<ServerCommandLanes>(executor, hub_connection),
            .user = std::make_shared<NegotiatedUserSubject>(hub_connection),
            .in_place = in_place,
            .account_labels = std::make_shared<NoAccountLabels>(),
            // The status report's vendor inventory, every check asked anew.
            .harness_inventory = std::make_shared<RegistryHarnessInventory>(*config.paths.config_root, harnesses)},
        LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator"));
    end_reasons->Connect(c.orchestrator);
    c.takeover_hosts->Connect(c.orchestrator);
    // Agents of an earlier run come back through the same launch pipeline.
    c.boot_resume = std::make_shared<BootResume>(
        BootResumeParts{.orchestrator = c.orchestrator.get(),
                        .pipeline = c.launch_pipeline.get(),
                        .hub = c.orchestrator_hub.get(),
                        .fence = c.admission_fence.get(),
                        .reaper = &c.process_recovery->Reaper(),
                        .ledger = c.resume_ledger,
                        .entries = resume_entries,
                        .factories = c.factories,
                        .consent = c.orchestrator_consent.get(),
                        .leases = &session_followers->Takeovers(),
                        .termination = c.resume_termination.get(),
                        .server = c.takeover_server.get(),
                        .continuations = &session_followers->Continuations(),
                        .connection = pipeline->Options().reviewer_certification.get(),
                        .in_place = c.resume_probe.get(),
                        .borrow = c.borrow_authorizer.get(),
                        .accounts = pipeline->Options().accounts},
        SystemClock(),
        BootResumeSettings{.concurrency = config.agents.resume_concurrency,
                           .readiness = config.agents.resume_readiness,
                           .max_age = config.agents.resume_max_age,
                           .auto_resume = config.agents.auto_resume,
                           .prior_instance_id = config.hub.prior_instance_id,
                           .last_heartbeat = DaemonHeartbeat::LastBeat(*config.paths.store, config.hub.name),
                           .tombstone_sweep_period =
                               DebugTick("DRAV_DEBUG_TOMBSTONE_SWEEP_TICK_MS", BootResume::kTombstoneSweepPeriod)},
        LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator"));
    in_place->Connect(c.orchestrator.get(), c.boot_resume.get());
    c.boot_resume_service = std::make_shared<BootResumeService>(executor, c.boot_resume);
    c.registration_hub = std::make_shared<AgentRegistrationHubAdapter>(hub_connection->Client(hub_connection->reports()));
    c.run_started_queue = std::make_shared<HubRunStartedQueue>(hub_connection);
    c.run_repositories = std::make_shared<StoredRunRepositories>(*config.paths.config_root, SystemClock(), hub_connection);
    c.agent_registration = std::make_shared<AgentRegistration>(
        executor,
        AgentRegistrationOptions{.hub = *c.registration_hub,
                                 .run_starts = *c.run_started_queue,
                                 .repositories = *c.run_repositories,
                                 .stopping = c.orchestrator->ShutdownToken(),
                                 .clock = SystemClock()},
        LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentRegistration"));
    // A Claude Code launch stuck on a start-up dialog fails with what to
    // do; no failed launch's output is kept on disk.
    OutputPumpParts pump_parts{
        .screen_notes = std::make_shared<ClaudeScreenNotes>(SystemClock(), executor, *c.status_notifier,
                                                            c.orchestrator_hub),
        .consent_wedges = std::make_shared<ClaudeConsentWedgeWatch>(
            std::make_shared<HubLaunchFailureReports>(executor, hub_connection), nullptr, config.hub.instance_id,
            LoggerFactory::Instance().CreateLogger("drav.Orchestrator.ConsentWedges"))};
    c.output_pump = std::make_shared<AgentOutputPump>(*c.orchestrator, std::move(pump_parts),
                                                      LoggerFactory::Instance().CreateLogger("drav.Orchestrator.OutputPump"));
    pump_mirrors->SetPump(c.output_pump);
    // Server launches and local spawns find their sessions alike.
    auto session_detection = std::make_shared<TranscriptSessionDetection>(
        executor, c.orchestrator->Discovery(), ClaudeConfigHome(config),
        CodexPaths(config.paths.home->path, CodexConfigHome(config)).Sessions(), *c.recording->ports,
        LoggerFactory::Instance().CreateLogger("drav.Orchestrator.SessionIdDetection"));
    pipeline->Connect(c.orchestrator.get(), c.agent_registration.get(), c.output_pump.get(),
                      std::make_shared<AgentCommandReports>(
                          executor, *c.orchestrator, std::make_shared<ServerModelReportSink>(hub_connection->Client(hub_connection->reports())),
                          LoggerFactory::Instance().CreateLogger("drav.Orchestrator.CommandReports")),
                      session_detection,
                      std::make_shared<ServerLaunchModelReports>(
                          executor, *c.agent_registration,
                          std::make_shared<ServerModelReportSink>(hub_connection->Client(hub_connection->reports())),
                          CodexConfigHome(config),
                          LoggerFactory::Instance().CreateLogger("drav.Orchestrator.ModelReports")));
    acp_binder->Connect(c.orchestrator, c.orchestrator_hub.get());  // ACP transcripts
    c.registration_source->Connect(*c.orchestrator, c.process_recovery.get());
    BindOrchestratorToHub(*hub_connection, *c.orchestrator);
    // A session the daemon hosts itself is never attached.
    hosted_sessions->Set(c.orchestrator);
    c.permission_hooks->Set(c.orchestrator);
    // Steering: the server's input, resizes and compaction; the reviewer
    // limits and approval wait come from the configuration with the
    // orchestrator's options; resizes go to the agents' terminal mirrors.
    BindOrchestratorSteering(hub_connection, c.orchestrator);
    c.orchestrator->Hooks().StartHookTimers();
    {
      // Terminal sessions and handed-over transcripts go to the daemon's
      // recorder when the hook is this daemon's; no account registry yet, so
      // a spawn for an account is refused. The local spawn starts Claude Code's configured program
      // as a server launch does, and runs the agent as the pipeline does.
      LocalControlParts control{
          .hub = c.registration_hub,
          .fence = c.admission_fence,
          // Owned by the composition, which outlives local control.
          .recorder = std::shared_ptr<ILocalSourceRecorder>(std::shared_ptr<void>(), c.recording->ports.get()),
          .sources = std::make_shared<ClaudeHandedSourceChecks>(config.start.profiles->Name(), config.hub.server_url,
                                                                *config.paths.config_root, ClaudeConfigHome(config)),
          .spawn = LocalSpawnParts{
              .vendors = {{"claude", LocalSpawnVendor{.launcher = claude_launcher,
                                                      .program = std::make_shared<FactoryProgram>(claude_factory)}}},
              .pty_factory = c.services->Get<IPtyProcessFactory>(),
              .accounts = std::make_shared<NoSpawnAccounts>(),
              .account_homes = claude_factory->Parts().account_homes,
              .person_text = claude_factory->Parts().person_text,
              .bridge = c.permission_bridge,
              .run = std::make_shared<PipelineAgentRun>(executor, *c.agent_registration, *c.output_pump,
                                                        session_detection),
              .pid_records = PidRecordDaemon{.store = &c.process_recovery->Records(),
                                             .daemon_id = HostedAgent::DaemonId(config.hub.name),
                                             .daemon_epoch = config.hub.daemon_epoch.value_or(""),
                                             .clock = &SystemClock()}},
          .ledger_agents = c.boot_resume,
          .server_url = config.hub.server_url,
          .daemon_name = config.hub.name};
      // Renames go to the server's agent-title hook.
      c.local_control = std::make_shared<LocalAgentControl>(
          *c.orchestrator, *config.paths.config_root, *c.process_recovery,
          std::make_shared<TitleServerPort>(c.services->Get<IBrindavalHttpClient>(), config.hub.server_url,
                                            SystemClock()),
          std::make_shared<OrchestratorOwnerInput>(*c.orchestrator), *c.worktree_manager, std::move(control),
          LoggerFactory::Instance().CreateLogger("drav.Orchestrator.LocalAgentControl"));
      credentials->ObserveWith(c.local_control);
    }
    c.status_sources = std::make_shared<HubStatusSources>(hub_connection, c.local_control);
    c.status_ipc = std::make_shared<DaemonStatusIpc>(config, *c.status_sources, *c.status_notifier);
    // The fence is busy while any agent or quarantined process remains.
    c.fence_ipc = std::make_shared<AdmissionFenceIpc>(
        config.hub.name, config.hub.instance_id, *c.admission_fence,
        std::make_shared<OrchestratorAgentsWork>(c.orchestrator->Admission()),
        LoggerFactory::Instance().CreateLogger("drav.Control.AdmissionFenceIpc"));
  }
  // 58-63: headless harnesses, HeadlessRunRoot, HeadlessPromptRunner.
  // 64-69: RestartState, restart strategies, IRestartStrategy (by
  //   SupervisionDetector), RestartCoordinator, which reads the
  //   orchestrator's agents. The provider of installed vendor ids joins with
  //   the vendor CLI watcher.
  c.restart_state = std::make_shared<RestartState>();
  {
    const RestartHost restart_host{*c.host, stop_cause};
    const bool has_log_file = std::find(config.start.args.begin(), config.start.args.end(), "--log-file") != config.start.args.end();
    const SupervisionKind kind = SupervisionDetector::DetectCurrent(DaemonStore::Sanitize(config.hub.name), has_log_file);
    auto strategy = MakeRestartStrategy(kind, *c.restart_state, config, client_secret, restart_host,
                                        LoggerFactory::Instance().CreateLogger("drav.Lifecycle.RestartStrategy"));
    // The vendor CLI watcher that tells newly installed programs is not
    // built: nothing counts as newly installed.
    c.restart_coordinator = std::make_shared<RestartCoordinator>(
        RestartCoordinator::Options{.store = *config.paths.store,
                                    .name = config.hub.name,
                                    .running_version = config.hub.version,
                                    .startup_stat = config.paths.binary_at_start,
                                    .program_path = config.paths.process_path,
                                    .max_turn_wait = config.agents.restart_turn_wait,
                                    .tick = DebugTick("DRAV_DEBUG_RESTART_TICK_MS", RestartCoordinator::kTick)},
        std::move(strategy),
        std::make_shared<OrchestratorRestartWorkload>(c.orchestrator->Table(), c.orchestrator->Admission()),
        std::make_shared<NoVendorInstallWatch>(), SystemClock(),
        LoggerFactory::Instance().CreateLogger("drav.Lifecycle.RestartCoordinator"));
    c.shutdown_ipc = std::make_shared<DaemonShutdownIpc>(
        *c.restart_coordinator, c.end_agents_on_shutdown, restart_host,
        LoggerFactory::Instance().CreateLogger("drav.Control.DaemonShutdownIpc"));
  }
  host.Add(std::make_shared<RestartCoordinatorService>(executor, c.restart_coordinator));  // 70
  host.Add(std::make_shared<HeartbeatService>(
      executor, DaemonHeartbeat(config.paths.store.has_value() ? std::optional<DaemonStore>(*config.paths.store) : std::nullopt, config.hub.name,
                                LoggerFactory::Instance().CreateLogger("drav.Lifecycle.DaemonHeartbeat"))));  // 71
  // Capability refresh: the run over every runtime factory, sending through
  // the hub connection.
  {
    CapabilityRefreshBindingInputs inputs;
    inputs.factories = c.factories;
    inputs.state_directory = config.paths.store->StateDirectory(config.hub.name);
    inputs.connection = hub_connection;
    inputs.notifier = c.status_notifier;
    inputs.shutdown = host.Stopping();
    c.capability_refresh = BindCapabilityRefresh(executor, config, std::move(inputs),
                                                 LoggerFactory::Instance().CreateLogger("drav.Orchestrator.Capabilities"));
    capability_requests->Attach(c.capability_refresh);
  }
  host.Add(Placeholder("VendorCliWatcher"));             // 72-73
  host.Add(Placeholder("AgentDiscoveryRefresh"));        // 74
  // 75-80: AccountsPublisher, AccountsIpc, AccountRefresher. The reading
  // sink (78) is not built: no usage reading is kept yet.
  c.accounts = ComposeAccountServices({.executor = executor,
                                       .config = config,
                                       .harnesses = harnesses,
                                       .runner = c.process_runner,
                                       .connection = hub_connection,
                                       .notifier = c.status_notifier,
                                       .own_cli = codex_own_cli,
                                       .send_interval = DebugTick("DRAV_DEBUG_ACCOUNTS_SEND_INTERVAL_MS",
                                                                  AccountsPublisher::kSendInterval)});
  c.registration_source->ConnectAccounts(*c.accounts.publisher);
  host.Add(c.accounts.publisher_service);
  host.Add(c.accounts.refresher_service);
  host.Add(std::make_shared<ExperimentalSettingsService>(
      executor, std::make_unique<ExperimentalSettingsWatcher>(
                    executor, config, capability_requests, SystemClock(),
                    LoggerFactory::Instance().CreateLogger("drav.Hub.ExperimentalSettingsWatcher"))));  // 81-82
  host.Add(std::make_shared<RepoStoreWatcherService>(executor, hub_connection));  // 83-84
  // 85-86: ModAttachments (started when built), SteeringEndpoint.
  host.Add(std::make_shared<ModAttachmentsService>(c.attachments));
  c.steering_routes = std::make_shared<SteeringRoutes>(*c.attachments);
  c.steering_endpoint = std::make_shared<SteeringEndpoint>(
      executor, config.paths.store->SteeringSocketPath(config.hub.name), *c.steering_routes, SystemClock(),
      LoggerFactory::Instance().CreateLogger("drav.Steering.SteeringEndpoint"), ::geteuid());
  c.steering_switch = std::make_shared<SteeringSwitch>(executor, *c.consent_store, *c.steering_endpoint,
                                                       *c.attachments, SystemClock(), SteeringSwitch::Options{});
  host.Add(std::make_shared<SteeringSwitchService>(c.steering_switch));  // 87-88
  // 89-90: the control socket and its start-up responder, which answers
  // until the control server takes the socket over.
  c.control_socket = std::make_unique<LocalControlSocket>(config.paths.store->File(config.hub.name, DaemonFileKind::kSocket));
  c.starting_control = std::make_unique<StartingLocalControl>(
      executor, StartingIdentity{config.hub.version, config.hub.name, config.hub.instance_id},
      LoggerFactory::Instance().CreateLogger("drav.Control.StartingLocalControl"));
  LocalControlServer::Options control;
  control.resumer = c.boot_resume.get();
  control.identity = {config.hub.version, config.hub.name, config.hub.instance_id,
                      c.recording != nullptr && config.recording.record_hosted_claude};
  control.routes = BuildControlRoutes(c);
  control.restart = c.restart_coordinator.get();
  c.control_server = std::make_shared<LocalControlServer>(
      executor, *c.control_socket, c.starting_control.get(), std::move(control),
      LoggerFactory::Instance().CreateLogger("drav.Control.LocalControlServer"));
  host.Add(std::make_shared<LocalControlService>(executor, c.control_server));  // 91-92
  auto journal_sweep = std::make_shared<TranscriptJournalSweepService>(
      executor, config.paths.store->StateDirectory(config.hub.name), c.orchestrator, journal_locks);
  c.journal_sweep = std::shared_ptr<TranscriptJournalSweep>(journal_sweep, &journal_sweep->Sweep());
  host.Add(journal_sweep);  // 93-94
  host.Add(Placeholder("GrokBotWatcherService"));   // 95-97
  // Added last, so stopped first: the boot resume's attempts use what the
  // services above hold.
  if (c.boot_resume_service) host.Add(c.boot_resume_service);
  return c;
}

}  // namespace drav
