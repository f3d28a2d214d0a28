#include "daemon/host/daemon_lifecycle.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/main_loop.h"
#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "core/base/type_name.h"
#include "core/base/url_mask.h"
#include "core/fs/atomic_write.h"
#include "core/fs/secure_random.h"
#include "core/logging/console_sink.h"
#include "core/logging/rolling_file_logger_provider.h"
#include "core/logging/stderr_lines.h"
#include "core/process/heap_memory.h"
#include "core/process/process_identity.h"
#include "core/recording/transcript_journal_sweep.h"
#include "core/resume/resume_ledger.h"
#include "core/store/agent_process_stores.h"
#include "core/store/daemon_markers.h"
#include "daemon/host/capability_refresh_binding.h"
#include "daemon/host/composition.h"
#include "daemon/host/debug_tick.h"
#include "daemon/host/startup_vendors.h"
#include "daemon/lifecycle/boot_checks.h"
#include "daemon/lifecycle/coverage_journal.h"
#include "daemon/lifecycle/daemon_lock.h"
#include "daemon/lifecycle/daemon_log_messages.h"
#include "daemon/lifecycle/exit_codes.h"
#include "daemon/lifecycle/signal_lines.h"
#include "daemon/lifecycle/startup_watch.h"
#include "daemon/lifecycle/stop_cause.h"
#include "daemon/lifecycle/supervision.h"
#include "daemon/lifecycle/teardown.h"
#include "daemon/orchestrator/resume/boot_resume.h"
#include "daemon/orchestrator/stop/agent_run_end.h"
#include "daemon/permissions/launch_consent_store.h"
#include "daemon/runtimes/reviewer_homes.h"
#include "daemon/worktrees/attachments.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {
namespace {

// Linux does not end a daemon's agents together with the daemon.
constexpr bool kPlatformEndsAgents = false;

constexpr LogMessage kLogWorktreeSweepFailed{1253066231, LogLevel::kWarning, "LogWorktreeSweepFailed",
                                             "The sweep of left-behind worktrees stopped: {Error}"};

namespace asio = boost::asio;

// How long after the server connected the start-up's pages are handed back:
// the recording restore and the first reports after the connection are
// over by then.
constexpr std::chrono::seconds kReleaseStartupPagesAfter{10};
// A relaunch's successor waits out its predecessor's stop, which lets the
// name's lock go only once its agents are ended; the margin covers the
// steps of the teardown around the agents' end.
constexpr std::chrono::seconds kSuccessorLockMargin{15};
constexpr std::chrono::seconds kSuccessorLockWait = AgentRunEnd::kShutdownEndBound + kSuccessorLockMargin;

bool IsSupervised(std::string_view name) {
  return SupervisionDetector::DetectCurrent(DaemonStore::Sanitize(name), false) == SupervisionKind::kSupervised;
}

bool AttachedToTerminal() { return ::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO); }

std::string LockHeldMessage(std::string_view name) {
  const std::string n(name);
  return "Another drav-daemon is already running under the name '" + n + "' on this machine. Either stop it (`" +
         "drav daemon stop --name " + n + "`) or start this one with a different `--name`.";
}

// A failure nothing caught: one death-rattle line and a Critical entry, then
// the process ends as it would have.
void InstallTerminateNote() {
  static const std::terminate_handler previous = std::set_terminate([] {
    const std::exception_ptr failure = std::current_exception();
    const std::string text = failure ? Describe(failure, /*with_type=*/true) : "terminate called without a failure";
    DeathRattle(SystemClock(), "AppDomain.UnhandledException (terminating=true): " + text);
    LoggerFactory::Instance().CreateLogger(kDaemonLogCategory).Log(kLogUnhandledException, "True", text);
    if (previous) previous();
    std::abort();
  });
}

void AttachLogging(PreparedStart& prepared, const Clock& clock) {
  const StartOptions& options = prepared.options;
  std::shared_ptr<LogSink> sink;
  if (options.log_file) {
    auto file = RollingFileLoggerProvider::Open(*options.log_file, clock, RollingFileLoggerProvider::kDefaultMaxBytes,
                                                options.log_level);
    if (file) sink = *file;
  }
  if (!sink) sink = std::make_shared<ConsoleSink>(clock);
  LoggerFactory::Instance().SetSinks({sink});
  SetTaskFailureReporter([logger = LoggerFactory::Instance().CreateLogger(kDaemonLogCategory)](
                             std::string_view task, std::string_view what) { logger.Log(kLogTaskFailed, task, what); });
  const Logger logger = LoggerFactory::Instance().CreateLogger(kDaemonLogCategory);
  for (const std::string& warning : prepared.held_warnings) logger.Log(kLogStartupWarning, warning);
  prepared.held_warnings.clear();
}

// A start that ends before its log is open writes the warnings it held for
// the log to standard error, ahead of the line that says why it ends.
void WriteHeldWarnings(PreparedStart& prepared) {
  for (const std::string& warning : prepared.held_warnings) WriteStderrLine(warning);
  prepared.held_warnings.clear();
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

struct Run;

// Another daemon connected under this name: the run stops, and records why.
class NameInUseStop final : public IHubLinkObserver {
 public:
  explicit NameInUseStop(Run& run) : run_(run) {}
  void NameInUse() override;

 private:
  Run& run_;
};

// Everything one run holds from the lock to the exit.
struct Run {
  Run(PreparedStart& prepared, asio::io_context& loop, const Clock& clock)
      : prepared(prepared),
        loop(loop),
        config(*prepared.config),
        clock(clock),
        supervised(IsSupervised(config.hub.name)) {}

  PreparedStart& prepared;
  // The loop the run's coroutine runs on.
  asio::io_context& loop;
  DaemonConfig& config;
  const Clock& clock;
  const bool supervised;
  Logger logger = LoggerFactory::Instance().CreateLogger(kDaemonLogCategory);
  std::unique_ptr<DaemonLock> lock;
  StopCause stop_cause;
  bool name_in_use = false;
  // Whether the resume ledger could be read at start-up.
  bool resume_ledger_loaded = false;
  // Set once the start-up began to connect: model catalogs that answer
  // later go out in a capabilities update.
  std::shared_ptr<bool> connecting = std::make_shared<bool>(false);
  std::shared_ptr<NameInUseStop> name_in_use_stop;
  // Sends what the start-up's vendor probes found, once they answered.
  std::unique_ptr<ConnectionCapabilityAdvertiser> startup_advertiser;
  // Made once the boot checks passed; a stop signal may come before.
  std::optional<DaemonComposition> composition;
  std::unique_ptr<StartupWatch> watch;
  // The stop signals stay blocked on every thread and are read here with
  // their sender, so that no signal's default action can end the process.
  std::unique_ptr<asio::posix::stream_descriptor> signals;
  std::unique_ptr<SignalLines> signal_lines;
  bool attached_to_terminal = false;
  // Cancelled by a stop signal that came before the host existed.
  CancelSource early_stop;

  asio::awaitable<int> RunAsync();
  // The steps of RunAsync: the boot checks (true: the start is refused),
  // the boot's record, the composition with its control socket bound (the
  // exit code when either fails), and the start-up vendor decisions with the
  // probes they start.
  bool BootRefused();
  void RecordBoot(const std::string& state_directory);
  std::optional<int> ComposeAndBind(const asio::any_io_executor& executor);
  asio::awaitable<void> StartVendorsAsync(const asio::any_io_executor& executor, const std::string& state_directory);
  asio::awaitable<std::optional<int>> TakeLock();
  void InstallSignalHandling(asio::any_io_executor executor);
  void RegisterDeathRattle();
  void ReadNextSignal();
  void OnSignal(const signalfd_siginfo& info);
  void IgnoreLateStopSignals();
  asio::awaitable<std::optional<int>> BodyAsync();
  // Reaps the agents a prior run left, loads the resume ledger and sweeps
  // what no agent in it keeps.
  asio::awaitable<void> TakeUpPriorRunAsync(ServiceHost& host);
  // The attachment directories and worktrees of no agent that may resume.
  asio::awaitable<void> SweepUnkeptAsync();
  // Once connected: recordings restored and agents resumed in the
  // background, and the start-up's pages released later.
  asio::awaitable<void> BeginServingAsync(ServiceHost& host);
  asio::awaitable<std::optional<int>> RunGuardedStartupAsync();
  std::vector<TeardownStep> BuildDaemonTeardownSteps();
  int Exiting(int code, const std::string& reason);
};

void NameInUseStop::NameInUse() {
  run_.name_in_use = true;
  run_.stop_cause.TryRecord("the server reports another daemon already connected as '" + run_.config.hub.name + "'");
  run_.composition->host->StopApplication();
}

asio::awaitable<std::optional<int>> Run::TakeLock() {
  const DaemonStore& store = *config.paths.store;
  Result<std::unique_ptr<DaemonLock>> taken = std::unique_ptr<DaemonLock>();
  if (prepared.options.await_lock) {
    taken = co_await DaemonLock::TryAcquireAsync(store, config.hub.name, kSuccessorLockWait, clock, config.hub.version,
                                                 early_stop.Token());
  } else {
    taken = DaemonLock::TryAcquire(store, config.hub.name, config.hub.version);
  }
  if (!taken || !*taken || early_stop.IsCancelled()) WriteHeldWarnings(prepared);
  if (!taken) {
    WriteStderrLine("drav-daemon: " + taken.error().message);
    co_return kExitInvalidArguments;
  }
  if (early_stop.IsCancelled()) {
    if (*taken) (*taken)->Dispose();
    co_return Exiting(kExitNormal, stop_cause.Reason().value_or("stopped while starting"));
  }
  if (!*taken) {
    WriteStderrLine(LockHeldMessage(config.hub.name));
    co_return LockRefusalExit(supervised);
  }
  lock = std::move(*taken);
  config.hub.instance_id = lock->InstanceId();
  config.hub.prior_instance_id = lock->PriorInstanceId();
  StartupPhase(clock, "lock acquired");
  DaemonRecordingMarker::Sync(store, config.hub.name, config.recording.record_hosted_claude);
  co_return std::nullopt;
}

// Installed before the lock is taken: a stop signal that arrives while
// start-up holds the lock must not end the process with its pid and version
// files left behind. The signals were blocked since main began and stay so:
// one that came in the meantime is pending and read at start-up's first wait.
void Run::InstallSignalHandling(asio::any_io_executor executor) {
  attached_to_terminal = AttachedToTerminal();
  const sigset_t stop_signals = StopSignalSet();
  const int fd = ::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd for the stop signals");
  signals = std::make_unique<asio::posix::stream_descriptor>(executor, fd);
  signal_lines = std::make_unique<SignalLines>(executor, clock, logger,
                                               DebugTick("DRAV_DEBUG_SIGNAL_STORM_PAUSE_MS", SignalLines::kStormPause));
  ReadNextSignal();
}

void Run::ReadNextSignal() {
  signals->async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return;
    // A read takes whole records; the descriptor is non-blocking, so an
    // empty queue ends the batch.
    signalfd_siginfo info{};
    while (::read(signals->native_handle(), &info, sizeof info) == sizeof info) OnSignal(info);
    ReadNextSignal();
  });
}

// Once the exit code is decided, a stop signal has nothing left to stop. The
// stop signals stay blocked, so none can end the process by its default
// action; ignoring them from here also drops those that are still pending.
void Run::IgnoreLateStopSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal : kStopSignals) ::sigaction(signal, &ignore, nullptr);
}

void Run::RegisterDeathRattle() {
  InstallTerminateNote();
  ServiceHost& host = *composition->host;
  if (early_stop.IsCancelled()) host.StopApplication();
  // The host's lifetime in the death rattle and the log.
  class LifetimeNotes final : public IHostLifetimeObserver {
   public:
    explicit LifetimeNotes(Run& run) : run_(run) {}
    void Stopping() override {
      DeathRattle(run_.clock, "Lifetime: ApplicationStopping fired");
      run_.logger.Log(kLogLifetimeStopping);
    }
    void Stopped() override {
      DeathRattle(run_.clock, "Lifetime: ApplicationStopped fired");
      run_.logger.Log(kLogLifetimeStopped);
    }

   private:
    Run& run_;
  };
  host.Observe(MakeShared<LifetimeNotes>(*this));
}

void Run::OnSignal(const signalfd_siginfo& info) {
  const int signal = static_cast<int>(info.ssi_signo);
  const char* name = StopSignalName(signal);
  const SignalSender sender = DescribeSignalSender(info);
  if (signal == SIGHUP && !attached_to_terminal) {
    if (signal_lines->Admit(signal, sender, /*rattle=*/false)) logger.Log(kLogPosixSignalIgnored, name, sender.text);
    return;
  }
  if (signal_lines->Admit(signal, sender, /*rattle=*/true)) {
    DeathRattle(clock, std::string("Received POSIX signal ") + name + " — requesting cooperative shutdown (" +
                           sender.text + ")");
    logger.Log(kLogPosixSignal, name, sender.text);
  }
  stop_cause.TryRecord(std::string("received ") + name);
  early_stop.Cancel();
  if (composition && composition->host) composition->host->StopApplication();
}

asio::awaitable<std::optional<int>> Run::BodyAsync() {
  ServiceHost& host = *composition->host;
  try {
    co_await host.StartAsync();
    logger.Log(kLogStartupPhase, "services started");
    co_await TakeUpPriorRunAsync(host);
    // The resume ledger and the headless runner's hand-over to the server
    // connection join here with the orchestrator and the recorder.
    watch->Entering("connecting to the server");
    *connecting = true;
    const Result<void> connected =
        co_await composition->hub.connection->ConnectAsync(host.Stopping(), composition->catalogs.request_answerers);
    if (!connected && !name_in_use) {
      if (!connected.error().IsCancelled() || !host.StopRequested()) {
        // The services stop in the teardown; the exit names the failure.
        stop_cause.TryRecord("could not connect to the server: " + connected.error().message);
        co_return kExitInvalidArguments;
      }
      logger.Log(kLogStartupCancelledByShutdown);
      co_return std::nullopt;
    }
    if (!connected) co_return NameInUseExit(supervised);
    logger.Log(kLogStartupPhase, "server connected");
    co_await BeginServingAsync(host);
    // The evaluation runner joins here with the orchestrator.
  } catch (...) {
    if (!name_in_use) throw;
    co_return NameInUseExit(supervised);
  }
  co_await host.WaitForShutdownAsync();
  logger.Log(kLogWaitForShutdownReturned);
  co_return std::nullopt;
}

asio::awaitable<void> Run::TakeUpPriorRunAsync(ServiceHost& host) {
  watch->Entering("reaping agents a prior run left behind");
  co_await composition->process_recovery->ReapOrphansOnceAsync(host.Stopping());
  logger.Log(kLogStartupPhase, "prior agents reaped");
  watch->Entering("loading the resume ledger");
  // The ledger is sorted first (expired entries go, blocked ones are
  // interrupted); the sweeps that must spare a resumable agent's files run
  // only after it loaded.
  resume_ledger_loaded =
      co_await RunOnPool([ledger = composition->worktrees.resume_ledger, boot = composition->boot.boot_resume] {
        const bool sorted = boot->SortResumeLedger();
        return ledger->LoadResumeLedger() && sorted;
      });
  if (resume_ledger_loaded) logger.Log(kLogStartupPhase, "resume ledger loaded");
  watch->Entering("sweeping transcripts, attachments and worktrees");
  co_await composition->recording.journal_sweep->RunOnceAsync(host.Stopping());
  // Without the ledger's list of kept directories nothing may be swept.
  if (resume_ledger_loaded) co_await SweepUnkeptAsync();
}

asio::awaitable<void> Run::SweepUnkeptAsync() {
  // An attachment directory of an agent that may still resume stays;
  // no agent runs yet.
  if (std::optional<std::set<std::string>> ledger_ids = composition->worktrees.resume_ledger->LedgerAgentIds()) {
    std::set<std::string> live;
    for (const std::string& id : *ledger_ids) live.insert(AgentFileStem(id));
    co_await RunOnPool([root = config.paths.store->Root(), live = std::move(live)] {
      AttachmentStore::SweepOrphans(
          root, [&live](const std::string& stem) { return live.contains(stem); },
          LoggerFactory::Instance().CreateLogger("drav.Worktrees.AttachmentStore"));
    });
  }
  if (std::optional<std::set<std::string>> kept = composition->worktrees.resume_ledger->KeptDirectories()) {
    Result<void> swept = co_await composition->worktrees.worktree_manager->CleanupOrphanedAsync(std::move(kept));
    if (!swept) logger.Log(kLogWorktreeSweepFailed, swept.error().message);
  }
}

asio::awaitable<void> Run::BeginServingAsync(ServiceHost& host) {
  // What a previous daemon recorded is taken up once the server can say
  // whether it records; the start-up does not wait for it.
  if (composition->orchestration.orchestrator) {
    Spawn(co_await asio::this_coro::executor, "recording restore",
          [](std::shared_ptr<AgentOrchestrator> orchestrator) -> asio::awaitable<void> {
            co_await orchestrator->RestoreRecordingsAsync();
          }(composition->orchestration.orchestrator));
  }
  // The agents an earlier run left come back in the background.
  if (resume_ledger_loaded) composition->boot.boot_resume_service->Begin(host.Stopping());
  watch->Stop();
  // The start-up ran far more code than an idle daemon does; once its
  // last steps are over, those pages stop counting against the daemon.
  Spawn(co_await asio::this_coro::executor, "start-up pages release",
        [](const Clock& clock, std::chrono::nanoseconds after, Logger logger,
           CancelToken stopping) -> asio::awaitable<void> {
          if (!co_await clock.Wait(after, stopping)) co_return;
          logger.Log(kLogStartupPagesReleased, ReleaseMappedFilePages() / 1024);
        }(clock, DebugTick("DRAV_DEBUG_STARTUP_PAGES_RELEASE_MS", kReleaseStartupPagesAfter), logger, host.Stopping()));
}

asio::awaitable<std::optional<int>> Run::RunGuardedStartupAsync() {
  std::optional<int> code;
  std::exception_ptr held;
  try {
    code = co_await BodyAsync();
  } catch (...) {
    held = std::current_exception();
  }
  logger.Log(kLogEnteringCleanup);
  if (!co_await RunTeardownAsync(logger, BuildDaemonTeardownSteps())) logger.Log(kLogTeardownPartialFailure);
  logger.Log(kLogCleanupCompleted);
  if (held) std::rethrow_exception(held);
  co_return code;
}

std::vector<TeardownStep> Run::BuildDaemonTeardownSteps() {
  std::vector<TeardownStep> steps;
  steps.push_back({"orchestrator", [this]() -> asio::awaitable<void> {
                     if (composition->orchestration.orchestrator)
                       co_await composition->orchestration.orchestrator->DisposeAsync();
                   }});
  steps.push_back({"server-connection",
                   [this]() -> asio::awaitable<void> { co_await composition->hub.connection->DisposeAsync(); }});
  steps.push_back(SpawnerRetireStep(composition->hub.services));
  steps.push_back({"host-stop", [this]() -> asio::awaitable<void> { co_await composition->host->StopAsync(); }});
  steps.push_back({"host-dispose", [this]() -> asio::awaitable<void> {
                     composition->control->starting_control.reset();
                     composition->control->control_socket->Dispose();
                     co_return;
                   }});
  // Last: while this daemon's agents are being ended, a second daemon of
  // the same name would start beside them and take up their entries.
  steps.push_back({"daemon-lock", [this]() -> asio::awaitable<void> {
                     lock->Dispose();
                     co_return;
                   }});
  return steps;
}

int Run::Exiting(int code, const std::string& reason) {
  if (signal_lines) signal_lines->Flush();
  // Logged before the death-rattle line, so that the exit line stays the
  // last one on standard error even when the log goes to the console.
  logger.Log(kLogExiting, code, reason);
  DeathRattle(clock, "exiting with code " + std::to_string(code) + ": " + reason);
  return code;
}

bool Run::BootRefused() {
  const DaemonStore& store = *config.paths.store;
  const BootCheckInputs boot{store,
                             config.hub.name,
                             config.hub.server_url,
                             config.start.expect_server_url,
                             config.start.consent_seed_default,
                             config.hub.instance_id,
                             config.start.boot_attempt};
  const ConsentSeeder seed_consent = [this](const std::string& directory, const std::string& directive) {
    return LaunchConsentStore(directory, logger, SystemAtomicWriteCalls(), clock).BootSeed(directive).refusal_token;
  };
  return RunBootChecks(boot, seed_consent, clock).has_value();
}

void Run::RecordBoot(const std::string& state_directory) {
  if (!config.hub.daemon_epoch) config.hub.daemon_epoch = RandomHex(32);
  // Other epochs' reviewer directories, before any launch can make one; the
  // headless run directories are swept where their root is built
  // (BuildHeadlessRunRoot).
  for (const ReviewerHome* home : ReviewerHome::All())
    home->SweepStale(state_directory, *config.hub.daemon_epoch, logger);
  config.hub.capabilities_update_answer_limit =
      DebugTick("DRAV_DEBUG_CAPABILITIES_UPDATE_ANSWER_MS", HubSettings::kCapabilitiesUpdateAnswerLimit);
  config.hub.recordless_survivors_impossible = CoverageJournal(state_directory, clock, logger)
                                                   .RecordBoot(config.hub.instance_id, config.hub.prior_instance_id,
                                                               lock->PriorLockIndeterminate(), kPlatformEndsAgents);
}

std::optional<int> Run::ComposeAndBind(const asio::any_io_executor& executor) {
  Result<DaemonComposition> composed = ComposeDaemon(loop, config, prepared.harnesses, prepared.agent_path, stop_cause,
                                                     prepared.profile_overrides, prepared.machine_auth);
  if (!composed) {
    WriteStderrLine("drav-daemon: " + composed.error().message);
    lock->Dispose();
    return Exiting(kExitInvalidArguments, composed.error().message);
  }
  composition.emplace(std::move(*composed));
  logger.Log(kLogStartupPhase, "host built");
  watch = std::make_unique<StartupWatch>(executor, logger, clock, "finding vendor CLIs");

  ServiceHost& host = *composition->host;
  auto listener = composition->control->control_socket->Bind();
  if (!listener) {
    WriteStderrLine("drav-daemon: " + listener.error().message);
    lock->Dispose();
    return Exiting(kExitInvalidArguments, listener.error().message);
  }
  if (auto started = composition->control->starting_control->Start(*listener, host.Stopping()); !started) {
    WriteStderrLine("drav-daemon: " + started.error().message);
  }
  logger.Log(kLogStartupPhase, "socket bound");
  return std::nullopt;
}

asio::awaitable<void> Run::StartVendorsAsync(const asio::any_io_executor& executor,
                                             const std::string& state_directory) {
  ServiceHost& host = *composition->host;
  const StartupVendorDecisions vendors = co_await DecideStartupVendorsAsync(
      config, StartupVendorInputs{composition->runtimes.factories, composition->accounts.publisher.get()}, *watch);
  logger.Log(kLogStartupPhase, "vendors found");
  // Neither the registration nor the control socket waits for a vendor
  // program: what the probes find is advertised once they answer.
  startup_advertiser = std::make_unique<ConnectionCapabilityAdvertiser>(composition->hub.connection);
  Spawn(executor, "start-up vendor probes",
        ProbeStartupVendorsAsync(config,
                                 StartupProbeInputs{.factories = composition->runtimes.factories,
                                                    .state_directory = state_directory,
                                                    .codex_version = composition->runtimes.codex_version,
                                                    .accounts = vendors.accounts,
                                                    .clock = clock,
                                                    .connecting = connecting,
                                                    .advertiser = *startup_advertiser,
                                                    .reviewer_floors = *composition->runtimes.reviewer_floors,
                                                    .stopping = host.Stopping()},
                                 logger));
  Spawn(executor, "start-up headless vendor check",
        CheckStartupHeadlessVendorsAsync(*composition->catalogs.headless_prompts, connecting,
                                         *composition->hub.capability_requests, host.Stopping()));
  watch->Entering("starting its services");
  LogStartupVendorDecisions(logger, config, composition->runtimes.factories);
}

asio::awaitable<int> Run::RunAsync() {
  InstallSignalHandling(co_await asio::this_coro::executor);
  if (auto refused = co_await TakeLock()) co_return *refused;
  AttachLogging(prepared, clock);

  const DaemonStore& store = *config.paths.store;
  const std::string state_directory = store.StateDirectory(config.hub.name);
  PrepareStateDirectory(state_directory);
  if (BootRefused()) {
    // The refusal is no crash: release the lock and its pid file, so that
    // the next start does not warn about an unclean exit.
    lock->Dispose();
    co_return kBootRefusalExit;
  }
  RecordBoot(state_directory);
  StartupPhase(clock, "boot checks done");

  const auto executor = co_await asio::this_coro::executor;
  if (std::optional<int> failed = ComposeAndBind(executor)) co_return *failed;
  RegisterDeathRattle();

  co_await StartVendorsAsync(executor, state_directory);
  logger.Log(kLogDaemonStarting, config.hub.name, MaskUrlForLog(config.hub.server_url));
  if (lock->PriorExitWasUnclean()) {
    const auto pid = lock->PriorHolderPid();
    logger.Log(kLogPriorUncleanExit, config.hub.name, pid ? std::to_string(*pid) : std::string("unknown"));
  }

  name_in_use_stop = std::make_shared<NameInUseStop>(*this);
  composition->hub.connection->Observe(name_in_use_stop);

  std::optional<int> body_code = co_await RunGuardedStartupAsync();
  watch.reset();
  // Set by the restart coordinator's supervised strategy.
  const bool supervised_restart = composition->control->restart_state->SupervisedRestart();
  const int code = ExitCodeAfterRun(body_code, supervised_restart, name_in_use);
  co_return Exiting(code, ExitReason(stop_cause.Reason(), supervised_restart));
}

}  // namespace

void HoldStopSignalsUntilHandled() {
  const sigset_t held = StopSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

// How long the exit waits for pool work the run abandoned; the blocking
// steps that run there (probes, reads) carry their own shorter limits.
constexpr std::chrono::seconds kAbandonedPoolWorkBound{30};

int RunLifecycle(PreparedStart& prepared) {
  MainLoop io;
  Run run(prepared, io, SystemClock());
  std::optional<int> code;
  // The run stopped and awaited its services in the teardown. What still
  // holds the loop when it ends (the wait for the next stop signal;
  // connections without a task scope yet) is abandoned: the loop stops with the run.
  const std::exception_ptr failure = RunToCompletion(io, "daemon run", StoreResult(run.RunAsync(), code));
  run.IgnoreLateStopSignals();
  // A run that ended without an exit line still owes the counts it holds.
  if (run.signal_lines) run.signal_lines->Flush();
  // Work the run abandoned on the shared pool (a probe cut short by the stop)
  // posts its result back to this loop when it ends: the loop and what the
  // work reads must outlive it. A worker stuck past the bound leaves nothing
  // safe to tear down, so the process ends here with the decided code.
  if (!WaitForPoolIdle(kAbandonedPoolWorkBound) && !failure) {
    std::cout.flush();
    std::_Exit(code.value_or(kExitNormal));
  }
  // The tasks the run abandoned are destroyed while the run, which their
  // frames reach into, still lives.
  io.DestroyAbandonedWork();
  if (failure) std::rethrow_exception(failure);
  return code.value_or(kExitNormal);
}

}  // namespace drav
