/*
 * Builds the daemon's subsystems one after another, passing each builder the parts made before it,
 * then moves them all into one DaemonComposition and registers their services with the host. The
 * order of the builder calls is the order of dependencies, and the order of registration decides
 * both start and stop. Parts that others refer to sit behind pointers, so moving the owner leaves
 * the object where it is. The boot resume service is also defined here: its run begins on a
 * separate call, not at service start, and the host's stop waits for it.
 */
#include "daemon/host/composition.h"

#include "core/fs/headless_run_root.h"
#include "core/http/brindaval_http_services.h"
#include "core/process/process_runner.h"
#include "daemon/host/debug_tick.h"
#include "daemon/host/grok_bot_watcher_service.h"
#include "daemon/host/headless_builder.h"
#include "daemon/host/headless_prompt_answers.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/orchestrator/resume/boot_resume.h"
#include "transcripts/vendor_tables/vendor_transcripts.h"

namespace drav {
BootResumeService::BootResumeService(boost::asio::any_io_executor executor, std::shared_ptr<BootResume> resume)
    : executor_(std::move(executor)), resume_(std::move(resume)) {}

// Starting the service runs nothing; the resume waits for Begin. The service is still registered
// so that the host's stop reaches StopAsync.
boost::asio::awaitable<void> BootResumeService::StartAsync(CancelToken) { co_return; }

void BootResumeService::Begin(CancelToken stopping) {
  // `running_` is never cleared, so a second Begin does nothing, even after the first run ended,
  // and its token is dropped.
  if (running_) return;
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine's frame. Captures would live in the temporary closure, which is gone once this
  // statement ends, while the coroutine may still be suspended.
  running_ = SharedResult<bool>::Start(
      executor_, [](std::shared_ptr<BootResume> resume, CancelToken stopping) -> boost::asio::awaitable<bool> {
        co_await resume->ResumeOnBootAsync(std::move(stopping));
        // The value only marks completion; StopAsync waits for the end and ignores the result.
        co_return true;
      }(resume_, std::move(stopping)));
}

boost::asio::awaitable<void> BootResumeService::StopAsync() {
  // When Begin was never called, `running_` is null and the stop completes at once. This call
  // cancels nothing itself: the run ends early only through the token given to Begin.
  if (running_) co_await running_->Await();
}

namespace {
// Joins results of four earlier builders, so it can run only after the worktrees, the hub link,
// the runtimes and the vendor watch exist. The watcher is dereferenced here to serve as the
// accounts' change source.
AccountServices BuildAccounts(const boost::asio::any_io_executor& executor, const DaemonConfig& config,
                              const Shared<const HarnessRegistry>& harnesses, const WorktreesAndResume& worktrees,
                              const HubLink& hub, const RuntimesAndVendors& runtimes,
                              const std::shared_ptr<AccountReadingSink>& reading_sink, const VendorWatch& vendor_watch,
                              const HeadlessRunRoot& headless_runs) {
  return ComposeAccountServices(
      {.executor = executor,
       .config = config,
       .harnesses = harnesses,
       .runner = worktrees.process_runner,
       .connection = hub.connection,
       .published = hub.published_accounts,
       .notifier = hub.status_notifier,
       .own_cli = runtimes.codex_own_cli,
       .reading_sink = reading_sink,
       .accounts_changed = *vendor_watch.watcher,
       .headless_runs = headless_runs,
       .send_interval = DebugTick("DRAV_DEBUG_ACCOUNTS_SEND_INTERVAL_MS", AccountsPublisher::kSendInterval),
       .poll_period = DebugTick("DRAV_DEBUG_ACCOUNTS_POLL_MS", AccountsPublisher::kPollPeriod)});
}

// The hosted services in their start order; the host stops them in reverse.
void AddHostedServices(ServiceHost& host, const boost::asio::any_io_executor& executor, const DaemonConfig& config,
                       DaemonComposition& c) {
  // The bridge is started first and disposed of last.
  host.Add(c.runs.bridge_service);
  // Moving a line in this list changes the stop order as well as the start order: a service added
  // further down starts later and is stopped earlier.
  host.Add(c.catalogs.capability_refresh_service);
  host.Add(c.hub.run_event_service);
  // `c.control` is an optional that is dereferenced without a check from here on, so it must be
  // filled before this function is called.
  host.Add(c.control->restart_service);
  host.Add(c.control->heartbeat_service);
  host.Add(c.control->adopted_child_reaper_service);
  host.Add(c.vendor_watch.watcher_service);
  host.Add(c.vendor_watch.discovery_service);
  host.Add(c.accounts.publisher_service);
  host.Add(c.accounts.refresher_service);
  // Added after the publisher and the refresher, so it stops before both of them.
  host.Add(c.accounts.reading_sink_service);
  host.Add(c.catalogs.experimental_settings_service);
  host.Add(c.evaluations.cache_service);
  host.Add(c.hub.repo_store_service);
  host.Add(c.steering.attachments_service);
  host.Add(c.steering.switch_service);
  // Comes after the steering, hub and account services, so on a stop the control service goes down
  // while those are still running.
  host.Add(c.control->control_service);
  host.Add(c.recording.journal_sweep_service);
  // Stopped before the services its attempts use.
  host.Add(c.boot.boot_resume_service);
  // Started last and stopped first.
  host.Add(BuildGrokBotWatcherService(
      executor, *config.paths.config_root, *config.start.profiles, config.paths.home->path,
      c.hub.services->Get<IBrindavalHttpClient>(),
      c.hub.services->Get<HttpClientFactory>()->Make(kGrokBotGatewayClientName), c.worktrees.process_runner,
      DebugTick("DRAV_DEBUG_GROK_BOT_CHECK_MS", GrokBotWatcherService::kCheckInterval),
      DebugTick("DRAV_DEBUG_GROK_BOT_CYCLE_MS", GrokBotWatchOptions::kDefaultInterval)));
}
// What the hub link is made from: the agents' state it answers the
// registration from, and the headless prompts whose vendors it advertises.
struct DaemonGround {
  Shared<DaemonStatusNotifier> status_notifier;
  std::shared_ptr<ResumeLedger> resume_ledger;
  // Held by pointer because builders are given the object itself: its address stays the same when
  // ownership moves into the composition.
  std::unique_ptr<AgentProcessRecovery> process_recovery;
  HostedAgents agents;
  Shared<IProcessRunner> process_runner;
  std::shared_ptr<const HeadlessRunRoot> headless_runs;
  Shared<HeadlessPromptAnswers> headless_prompts;
};

// Makes the parts that must exist before the hub link. The ledger is the one step whose failure is
// returned; nothing has been added to the host by then, so the caller can simply pass the error
// on.
Result<DaemonGround> BuildGround(const DaemonConfig& config, const HarnessRegistry& harnesses, ServiceHost& host) {
  // The change signal of status streams: the hub link, the agent table and
  // the settings request pulse it.
  Shared<DaemonStatusNotifier> status_notifier = MakeShared<DaemonStatusNotifier>();
  // The resume ledger, the process recovery that reads it and the hosted
  // agents' state, made before the hub link that answers the registration
  // from them.
  Result<std::shared_ptr<ResumeLedger>> resume_ledger = BuildResumeLedger(config);
  if (!resume_ledger) return resume_ledger.error();
  std::unique_ptr<AgentProcessRecovery> process_recovery = BuildProcessRecovery(config, *resume_ledger);
  // Takes the notifier, the ledger and the recovery by dereference, so all three must be made
  // first and live on in the returned struct.
  HostedAgents agents = BuildHostedAgents(config, *status_notifier, *resume_ledger, *process_recovery);
  // The one runner of child processes and the headless prompts over it,
  // made before the hub link that advertises the prompts' vendors.
  Shared<IProcessRunner> process_runner = MakeShared<ProcessRunner>();
  std::shared_ptr<const HeadlessRunRoot> headless_runs = BuildHeadlessRunRoot(config);
  // The prompts get the host's stop token, which is why the host is created before this function
  // runs.
  Shared<HeadlessPromptAnswers> headless_prompts =
      BuildHeadlessPrompts(config, harnesses, *process_runner, *headless_runs, host.Stopping());
  // Moving the pointers leaves the recovery and the run root at their addresses, so what the
  // builders above were given still refers to live objects.
  return DaemonGround{.status_notifier = status_notifier,
                      .resume_ledger = *resume_ledger,
                      .process_recovery = std::move(process_recovery),
                      .agents = std::move(agents),
                      .process_runner = process_runner,
                      .headless_runs = std::move(headless_runs),
                      .headless_prompts = headless_prompts};
}

}  // namespace

// The subsystems in the order of their dependencies; the hosted services
// in their start order (stopped in reverse).
Result<DaemonComposition> ComposeDaemon(boost::asio::io_context& loop, const DaemonConfig& config,
                                        Shared<const HarnessRegistry> harnesses,
                                        Shared<AgentPathEnvironment> agent_path, StopCause& stop_cause,
                                        ProfileOverrides overrides, MachineAuth machine) {
  const boost::asio::any_io_executor executor = loop.get_executor();
  // A static registration with no object to pass on, so no argument below shows a dependency on
  // it; it is done before any builder runs.
  VendorTranscripts::Register();
  // Made first because several builders take its stop token, and on the heap so that it keeps its
  // address when the composition takes it over.
  auto service_host = std::make_unique<ServiceHost>(LoggerFactory::Instance().CreateLogger("drav.Host"));
  Result<DaemonGround> ground = BuildGround(config, *harnesses, *service_host);
  if (!ground) return ground.error();
  // The names bind by position, so they must follow the field order of DaemonGround. They are
  // references into `ground`: moving from one of them empties that field.
  auto& [status_notifier, resume_ledger, process_recovery, agents, process_runner, headless_runs, headless_prompts] =
      *ground;
  // `overrides` and `machine` are moved away here and must not be read further down.
  HubLink hub =
      BuildHubLink(loop, config, status_notifier, agents, headless_prompts, std::move(overrides), std::move(machine));
  PermissionsAndPolicy permissions = BuildPermissionsAndPolicy(executor, config, hub);
  WorktreesAndResume worktrees = BuildWorktreesAndResume(executor, config, hub, process_runner, resume_ledger);
  Steering steering = BuildSteering(executor, config, hub, permissions, agents);
  RecordingAndSpools recording =
      BuildRecordingAndSpools(executor, config, harnesses, hub, worktrees, *headless_runs, agents.state->TableView());
  // Needs the permissions and the worktrees as well as the hub, and takes the recovery by
  // dereference while this function still owns it.
  RuntimesAndVendors runtimes = BuildRuntimesAndVendors(executor, config, harnesses, hub, permissions, worktrees,
                                                        *process_recovery, service_host->Stopping());
  // Agents post their usage-limit notices here; it records them once the
  // host runs it.
  auto reading_sink =
      std::make_shared<AccountReadingSink>(executor, config.paths.accounts, SystemClock(),
                                           LoggerFactory::Instance().CreateLogger("drav.Accounts.AccountReadingSink"));
  // The accounts before the catalogs, whose refresh probes the Codex
  // accounts' catalogs.
  VendorWatch vendor_watch =
      BuildVendorWatch(executor, config, runtimes.factories, hub.capability_requests, std::move(agent_path));
  AccountServices accounts =
      BuildAccounts(executor, config, harnesses, worktrees, hub, runtimes, reading_sink, vendor_watch, *headless_runs);
  // One bundle for the five builders below that take `inputs`. It is filled from the local parts,
  // so it has to be made, and used for the last time, before those parts are moved into the
  // composition.
  const OrchestrationInputs inputs{.executor = executor,
                                   .config = config,
                                   .harnesses = harnesses,
                                   .stopping = service_host->Stopping(),
                                   .hub = hub,
                                   .permissions = permissions,
                                   .worktrees = worktrees,
                                   .steering = steering,
                                   .runtimes = runtimes,
                                   .recording = recording,
                                   .recovery = *process_recovery,
                                   .agents = agents,
                                   .reading_sink = *reading_sink,
                                   .headless_runs = *headless_runs};
  Orchestration orchestration = BuildOrchestration(inputs);
  // Built ahead of the catalogs, which take its runner.
  EvaluationRuns evaluations = BuildEvaluationRuns(inputs, orchestration);
  // `headless_runs` is moved here and is null afterwards. `inputs` was given the run root by
  // dereference earlier, so the builders below do not need the pointer.
  HeadlessAndCatalogs catalogs =
      BuildHeadlessAndCatalogs(executor, config, std::move(headless_runs), headless_prompts, service_host->Stopping(),
                               hub, worktrees, runtimes, *accounts.publisher, evaluations.runner);
  AgentRuns runs = BuildAgentRuns(inputs, orchestration);
  // Comes after the agent runs because it uses their launch pipeline; the local control then takes
  // both the boot run and the agent runs.
  BootResumeRun boot = BuildBootResumeRun(inputs, orchestration, *runs.launch_pipeline);
  LocalControl local = BuildLocalControl(inputs, orchestration, boot, runs);
  // Each part moves in whole: what the builders made holds the parts
  // themselves, never a field of another builder's result.
  DaemonComposition c{.host = std::move(service_host),
                      .agents = std::move(agents),
                      .hub = std::move(hub),
                      .permissions = std::move(permissions),
                      .worktrees = std::move(worktrees),
                      .steering = std::move(steering),
                      .recording = std::move(recording),
                      .process_recovery = std::move(process_recovery),
                      .runtimes = std::move(runtimes),
                      .vendor_watch = std::move(vendor_watch),
                      .accounts = std::move(accounts),
                      .catalogs = std::move(catalogs),
                      .evaluations = std::move(evaluations),
                      .orchestration = std::move(orchestration),
                      .boot = std::move(boot),
                      .runs = std::move(runs),
                      .local = std::move(local)};
  // Taken from `c` because `service_host` was moved from and is now null.
  ServiceHost& host = *c.host;
  // Receives the composition itself, so it runs once every other part is in place, and before the
  // registration below, which dereferences `control`. The return moves `c` into the Result, so an
  // address of `c` or of a direct field would not survive it.
  c.control.emplace(BuildControlAndLifecycle(executor, config, host, stop_cause, c));
  AddHostedServices(host, executor, config, c);
  return c;
}

}  // namespace drav
