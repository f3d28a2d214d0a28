// The daemon's shutdown meeting a launch at each of its steps: disposal
// ends, the agent's program does not outlive it, and the run's end is
// reported at most once.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "core/async/completion.h"
#include "core/async/event.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/pty_launch_parts.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/orchestrator/reports/agent_registration.h"
#include "daemon/pty/unix_pty_process.h"
#include "daemon/pty/unix_spawner_thread.h"
#include "daemon/runtimes/cloud_terminal_sink.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"
#include "daemon/vendors/claude/claude_launcher.h"
#include "daemon/worktrees/borrow_authorizer.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/daemon/worktrees/worktree_test_support.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/launch_model_reports_double.h"
#include "tests/support/launch_null_parts.h"
#include "tests/support/orchestrator_null_parts.h"
#include "tests/support/permission_bridge_doubles.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the launch is held when the shutdown begins.
enum class ShutdownMeets {
  kSpawnedUnpublished,          // the program runs, its start has not returned
  kRegistrationAnsweredLater,   // the server answers the registration after the shutdown began
  kRegistrationNeverAnswered,   // the server never answers the registration
  kSessionIdDetection,          // registered and wired, the session id still being looked for
  kFirstOutputPending,          // registered and wired, the program silent so far
};

// The server's registration side: holds its answer while told to.
class LaunchShutdownRegistrationHub : public IAgentRegistrationHub {
 public:
  explicit LaunchShutdownRegistrationHub(asio::any_io_executor executor) : release(std::move(executor)) {}

  // The id is recorded before any waiting, so a test can see that the registration arrived while
  // its answer is still held back.
  asio::awaitable<Result<AgentRegisteredResponse>> AgentRegisteredAsync(AgentRegistered registration) override {
    registrations.push_back(registration.agent_id);
    // With hold false the wait is skipped and the answer comes at once. A wait that yields false
    // becomes a cancelled error instead of an acceptance.
    if (hold && !co_await release.Wait()) co_return Error::Cancelled();
    co_return AgentRegisteredResponse::Accepted();
  }
  asio::awaitable<Result<void>> SendTerminalDimensionsAsync(std::string, int32_t, int32_t, CancelToken) override {
    co_return Result<void>();
  }

  // Read when a registration arrives, so set it before the launch. Clearing it later does not wake
  // a registration that is already waiting; setting release does.
  bool hold = false;
  Event release;
  std::vector<std::string> registrations;
};

// The real terminal factory, whose start is held after the program was
// spawned, until released.
class LaunchShutdownHeldFactory : public IHostedAgentRuntimeFactory {
 public:
  LaunchShutdownHeldFactory(std::shared_ptr<IHostedAgentRuntimeFactory> inner, asio::any_io_executor executor)
      : release(std::move(executor)), inner_(std::move(inner)) {}

  std::string Vendor() const override { return inner_->Vendor(); }
  bool IsAvailable() const override { return inner_->IsAvailable(); }
  std::string CliPath() const override { return inner_->CliPath(); }
  bool SupportsUnattended() const override { return inner_->SupportsUnattended(); }
  bool SupportsRestartResume() const override { return inner_->SupportsRestartResume(); }
  // The wrapped start runs to its end first, so while this call is held the program already exists
  // but its caller has no runtime to work with. The caller's token goes to the wrapped start
  // alone.
  asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext& context, CancelToken cancel) override {
    Result<HostedRuntimeStart> started = co_await inner_->StartAsync(context, cancel);
    // A failed start leaves the pid at 0, which the tests read as no program yet.
    if (started) spawned_pid = started->roles.runtime->Pid();
    // The wait takes no cancel token and its result is ignored. Whatever ends it, the started
    // runtime is still handed to the caller, which then has to deal with it.
    if (hold) co_await release.Wait();
    co_return started;
  }

  bool hold = false;
  Event release;
  int spawned_pid = 0;

 private:
  std::shared_ptr<IHostedAgentRuntimeFactory> inner_;
};

class LaunchShutdownTest : public orchestrator_testing::OrchestratorFixture {
 public:
  // Also called from inside the table test, once for each case, so whatever a previous case left
  // in the members has to be reset here and not left to construction.
  void SetUp() override {
    OrchestratorFixture::SetUp();
    repo_ = root_ / "repo";
    // An empty .git directory marks the folder; no repository is initialised in it.
    fs::create_directories(repo_ / ".git");
    fs::create_directories(repo_ / "src");
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    stop_file_ = root_ / "stop";
    // getenv returns null for an unset variable, and a std::string must not be built from null,
    // hence the empty fallback.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
    UseRecovery("daemon-1");
    borrow_ = std::make_unique<BorrowAuthorizer>(config_);
    pty_factory_ = MakeShared<UnixPtyProcessFactory>(spawner_, MakeShared<UnixPtyReader>(), clock_);
    registration_hub_ = std::make_unique<LaunchShutdownRegistrationHub>(io_.get_executor());
    // These three outlive a case. A leftover run start, for example, would make a later check for
    // exactly one start pass too early or fail.
    acks_.clear();
    run_starts_.starts.clear();
    start_mirror_ = nullptr;
  }

  // Must work at any stage of a test, including before Start and after a failed assertion. It lets
  // the program and the held coroutines go first, then takes the base fixture down, and puts PATH
  // back last.
  void TearDown() override {
    // The program's loop tests for the file's existence, so its content does not matter.
    if (!fs::exists(stop_file_)) std::ofstream(stop_file_) << 0;
    if (registration_hub_) registration_hub_->release.Set();
    // Null until Start has run, as when the table test tears down before its first case.
    if (factory_) factory_->release.Set();
    OrchestratorFixture::TearDown();
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  // A fake `claude`: says it is ready unless silent, then runs until the
  // stop file appears.
  void WriteProgram(bool silent) {
    testing_support::FakeClaudeScript script;
    // Without this line the script prints nothing, which keeps a launch waiting for first output
    // where it is.
    if (!silent) script.Line("echo ready\n");
    // The script ends by itself when the stop file appears, and the tests create that file nowhere
    // but in TearDown. A program found gone before then was therefore ended by something other
    // than its own loop.
    script.Line("while [ ! -e '" + stop_file_.string() + "' ]; do sleep 0.05; done\n").Install(bin_);
  }

  // Builds the orchestrator first, then the registration, the pump and the pipeline that use it,
  // and last the dispatch. Call it after SetUp and before Launch; anything it copies, such as
  // start_mirror_, must be set beforehand.
  void Start(std::function<std::optional<Completion<Done>>(std::shared_ptr<AgentInstance>,
                                                           std::chrono::system_clock::time_point)>
                 detect_session_id = nullptr) {
    // The real terminal factory is wrapped, so a real process is spawned and the test can still
    // hold the moment after the spawn.
    factory_ = std::make_shared<LaunchShutdownHeldFactory>(
        std::make_shared<PtyHostedAgentRuntimeFactory>(
            "claude", "claude", Harnesses(), MakeShared<ClaudeLauncher>(config_, Harnesses(), Logger("test")),
            ClaudeReviewerModelResolver::Shared(), *pty_factory_, clock_, Logger("pty-factory"),
            DaemonPtyLaunchParts(worktrees_.manager, (root_ / "home").string())),
        io_.get_executor());
    LaunchPipelineOptions pipeline_options{
        .pid_records = PidRecordDaemon{
            .store = recovery_->Records(), .daemon_id = "daemon-1", .daemon_epoch = "epoch-1", .clock = clock_}};
    // The held factory is the one factory the pipeline gets, so a launch for "claude" goes through
    // it.
    pipeline_options.factories = {factory_};
    policy_snapshots_ = std::make_unique<PolicySnapshotProvider>(ConfigRoot((root_ / "config").string()));
    pipeline_options.daemon_id = "daemon-1";
    AgentOrchestratorOptions options = BaseOptions(notifier_);
    parts_->lanes = MakeShared<orchestrator_testing::TestCommandLanes>(io_.get_executor(), clock_, &acks_);
    Shared<orchestrator_testing::FnSteeringParts> mirrors = MakeShared<orchestrator_testing::FnSteeringParts>();
    // Copied here: a start_mirror_ assigned after Start would have no effect on this orchestrator.
    mirrors->start_mirror = start_mirror_;
    parts_->terminal_mirrors = mirrors;
    StartOrchestrator(std::move(options), "orch");
    // The registration is given the orchestrator's shutdown token as its stopping signal. This
    // ties it to the disposal, which matters when the server's answer never comes.
    registration_ =
        std::make_unique<AgentRegistration>(io_.get_executor(),
                                            AgentRegistrationOptions{.hub = *registration_hub_,
                                                                     .run_starts = run_starts_,
                                                                     .repositories = run_repositories_,
                                                                     .stopping = orchestrator_->ShutdownToken(),
                                                                     .clock = clock_},
                                            Logger("registration"));
    pump_ = std::make_unique<AgentOutputPump>(orchestrator_->PumpParts(), MakeShared<AgentTerminalFanouts>(),
                                              testing_support::UnwatchedOutput(), Logger("pump"));
    // Built after the registration and the pump because it is handed references to both, along
    // with parts of the running orchestrator.
    pipeline_ = std::make_unique<LaunchPipeline>(
        io_.get_executor(), std::move(pipeline_options),
        LaunchPipelineServices{
            .hub = *hub_,
            .repo_checks = LaunchRepoChecks{.allow_list = config_, .borrow = *borrow_, .capture_scope = capture_scope_},
            .policy_snapshots = *policy_snapshots_,
            .journals =
                MakeShared<LaunchJournals>(io_.get_executor(), clock_, journal_locks_, (root_ / "state").string()),
            .reviewer_certification = certification_,
            .installed_versions = orchestrator_testing::ClaudeInstalledVersionOnly(installed_version_),
            .claude_command_probe = command_probe_,
            .acp_transcripts = transcript_binding_,
            .bridge = bridge_,
            .flow_submissions = MakeShared<orchestrator_testing::RecordingFlowServer>(),
            .attachments = attachments_,
            .termination = *termination_,
            .accounts = no_accounts_,
            .recorder = no_recordings_,
            .reviewer_floors = seeded_floors_},
        PipelineParts(notifier_, orchestrator_->Epoch()),
        LaunchPipelineRuns{
            .orchestrator = orchestrator_->LaunchParts(),
            .registration = *registration_,
            .pump = *pump_,
            .commands = command_reports_,
            .session_ids = MakeShared<orchestrator_testing::FnSessionIdDetection>(std::move(detect_session_id)),
            .models = MakeShared<testing_support::RecordingLaunchModelReports>()},
        worktrees_.manager, Logger("pipeline"));
    StartDispatch(*pipeline_);
  }

  // A numbered launch of a borrowed directory, as the server sends it.
  void Launch(const std::string& id) {
    LaunchAgentCommand command;
    command.agent_id = id;
    command.prompt = "fix the tests";
    command.vendor = "claude";
    command.repo_path = repo_.string();
    command.borrowed = true;
    // The borrowed directory lies inside the repository path given above.
    command.borrow_cwd = (repo_ / "src").string();
    // The same epoch text as in the pid records set up by Start.
    command.epoch = "epoch-1";
    command.seq = 1;
    command.command_id = "cmd-1";
    Post(dispatch_->HandleLaunchAgent(command), "launch");
  }

  // Disposes the orchestrator as the daemon's teardown does; true once the
  // disposal ended.
  std::shared_ptr<bool> BeginDisposal() {
    // Shared between the caller and the coroutine, so the flag stays valid whichever of them
    // finishes first.
    auto disposed = std::make_shared<bool>(false);
    // The lambda captures nothing and takes its values as parameters. Parameters are copied into
    // the coroutine's frame, while captures would live in the lambda object, a temporary that is
    // destroyed before the coroutine finishes.
    Post(
        [](AgentOrchestrator* orchestrator, std::shared_ptr<bool> disposed) -> asio::awaitable<void> {
          co_await orchestrator->DisposeAsync();
          *disposed = true;
        }(orchestrator_.get(), disposed),
        "disposal");
    return disposed;
  }

  // Signal 0 delivers nothing and just checks that the pid exists. An exited process that its
  // parent has not yet reaped still passes that check, so a zombie counts as gone too. The pid > 0
  // test keeps 0 from addressing the caller's own process group, and keeps a program that never
  // started from counting as gone.
  static bool Gone(int pid) { return pid > 0 && (::kill(pid, 0) != 0 || IsZombie(pid)); }
  static bool IsZombie(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain spaces or a closing one, so
    // the last one is searched for. The state letter follows after one space: in "42 (sh) Z 1" the
    // parenthesis is at index 6 and the Z at index 8. If the file cannot be read the text is
    // empty, nothing is found and the result is false; once the pid has disappeared, the kill
    // check in Gone reports it.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }

  // Declared ahead of pty_factory_, which is built on it. Members are destroyed in reverse order,
  // so the spawner goes after that factory member.
  UnixSpawnerThread spawner_;
  DaemonConfig config_;
  fs::path repo_;
  fs::path bin_;
  fs::path stop_file_;
  std::string saved_path_;
  std::unique_ptr<BorrowAuthorizer> borrow_;
  std::optional<Shared<UnixPtyProcessFactory>> pty_factory_;
  std::unique_ptr<LaunchShutdownRegistrationHub> registration_hub_;
  // Null until Start; the tests set its hold between Start and Launch.
  std::shared_ptr<LaunchShutdownHeldFactory> factory_;
  Shared<orchestrator_testing::FixedCommandProbe> command_probe_ =
      MakeShared<orchestrator_testing::FixedCommandProbe>();
  Shared<orchestrator_testing::RecordingCommandReports> command_reports_ =
      MakeShared<orchestrator_testing::RecordingCommandReports>();
  testing_support::RealWorktreeManager worktrees_;
  Shared<orchestrator_testing::FixedReviewerCertificationFacts> certification_ =
      MakeShared<orchestrator_testing::FixedReviewerCertificationFacts>();
  Shared<orchestrator_testing::FixedInstalledVersion> installed_version_ =
      MakeShared<orchestrator_testing::FixedInstalledVersion>();
  NoCaptureScope capture_scope_;
  std::unique_ptr<PolicySnapshotProvider> policy_snapshots_;
  JournalPathLocks journal_locks_{clock_};
  orchestrator_testing::CountingTranscriptBinding transcript_binding_;
  testing_support::NoPermissionBridge bridge_;
  NoAttachmentFetcher attachments_;
  std::shared_ptr<const ResumeTermination> termination_ = orchestrator_testing::RealResumeTermination();
  NoAccountChooser no_accounts_;
  NoRecordingClaims no_recordings_;
  SeededReviewerFloors seeded_floors_;
  // The orchestrator's and the pipeline's.
  DaemonStatusNotifier notifier_;
  std::unique_ptr<LaunchPipeline> pipeline_;
  std::unique_ptr<AgentRegistration> registration_;
  std::unique_ptr<AgentOutputPump> pump_;
  // The command lanes made in Start are given this vector's address, so it is cleared in place
  // between cases.
  std::vector<CommandAck> acks_;
  // The tests use the number of starts recorded here both as a sign of how far a launch has come
  // and as the number of ends to expect.
  orchestrator_testing::RecordingRunStarts run_starts_;
  orchestrator_testing::RecordingRunRepositories run_repositories_;
  std::function<std::shared_ptr<CloudTerminalSink>(AgentInstance&)> start_mirror_;
  // The host's stopping token, which the daemon's stop signal cancels first.
  CancelSource daemon_stopping_;
};

// Each case brings a launch to one step, begins the disposal while it is held there, and then
// checks the process, the orchestrator's own state and the reports to the server.
TEST_F(LaunchShutdownTest, AShutdownAtEachStepOfALaunchEndsWithTheProgramGoneAndTheRunEndedOnce) {
  struct Case {
    std::string name;
    ShutdownMeets point;
  };
  const std::vector<Case> cases = {
      {"spawned, not yet published", ShutdownMeets::kSpawnedUnpublished},
      {"registration answered after the shutdown began", ShutdownMeets::kRegistrationAnsweredLater},
      {"registration never answered", ShutdownMeets::kRegistrationNeverAnswered},
      {"session id still being detected", ShutdownMeets::kSessionIdDetection},
      {"first output still pending", ShutdownMeets::kFirstOutputPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once and will run TearDown after the body, so tearing
    // down first keeps the calls paired. An assertion that returns early also leaves exactly one
    // set-up fixture to clean.
    TearDown();
    SetUp();
    WriteProgram(/*silent=*/c.point == ShutdownMeets::kFirstOutputPending);
    // A detection that ends only with the agent.
    std::shared_ptr<bool> detecting = std::make_shared<bool>(false);
    // Sets the flag that shows detection was reached, then returns a completion that this test
    // never completes.
    auto detect = [this, detecting](std::shared_ptr<AgentInstance>,
                                    std::chrono::system_clock::time_point) -> std::optional<Completion<Done>> {
      *detecting = true;
      return Completion<Done>(io_.get_executor());
    };
    Start(c.point == ShutdownMeets::kSessionIdDetection ? std::function(detect) : nullptr);
    // Set after Start, which creates the factory, and before Launch, whose start reads the value.
    factory_->hold = c.point == ShutdownMeets::kSpawnedUnpublished;
    // Both registration cases are held in the same way; they part later, when just one of them
    // gets its answer.
    registration_hub_->hold = c.point == ShutdownMeets::kRegistrationAnsweredLater ||
                              c.point == ShutdownMeets::kRegistrationNeverAnswered;
    Launch("agent-1");

    // Drives the loop until there is visible proof that the launch is at the wanted step. Without
    // this the shutdown could begin earlier, and several cases would test the same moment.
    switch (c.point) {
      case ShutdownMeets::kSpawnedUnpublished:
        ASSERT_TRUE(Drive([&] { return factory_->spawned_pid > 0; }));
        break;
      case ShutdownMeets::kRegistrationAnsweredLater:
      case ShutdownMeets::kRegistrationNeverAnswered:
        ASSERT_TRUE(Drive([&] { return !registration_hub_->registrations.empty(); }));
        break;
      case ShutdownMeets::kSessionIdDetection:
        ASSERT_TRUE(Drive([&] { return *detecting; }));
        break;
      case ShutdownMeets::kFirstOutputPending:
        // The run's start has been reported although the program has printed nothing.
        ASSERT_TRUE(Drive([&] { return run_starts_.starts.size() == 1; }));
        break;
    }
    const int pid = factory_->spawned_pid;
    ASSERT_GT(pid, 0);
    // Tells whether the server accepts the registration at some point before the checks. In the
    // two excluded cases it does not, so neither a run start nor a run end may be reported.
    const bool registered = c.point != ShutdownMeets::kSpawnedUnpublished &&
                            c.point != ShutdownMeets::kRegistrationNeverAnswered;

    std::shared_ptr<bool> disposed = BeginDisposal();
    // The disposal has merely been queued so far. Running the ready handlers here lets it begin
    // before the releases below; otherwise the held launch might go on first and the case would
    // test a launch that was not interrupted.
    io_.poll();
    // The server (or the spawn) answers only once the shutdown is under way.
    if (c.point == ShutdownMeets::kSpawnedUnpublished) factory_->release.Set();
    // The never-answered case gets no release here. Its disposal has to end without one, since the
    // next release comes in TearDown.
    if (c.point == ShutdownMeets::kRegistrationAnsweredLater) registration_hub_->release.Set();

    ASSERT_TRUE(DriveAdvancing([&] { return *disposed; })) << "the disposal never ended";
    // The process's exit is seen through the operating system, so it is polled for up to 30
    // seconds instead of being expected the moment the disposal ends.
    EXPECT_TRUE(testing_support::WaitUntil([&] { return Gone(pid); }, 30s)) << "the program outlived the shutdown";
    EXPECT_EQ(orchestrator_->Table().Find("agent-1"), nullptr);
    EXPECT_TRUE(orchestrator_->Readings().BuildLiveAgents().empty());
    // A launch cut off halfway must also give back the place it reserved at admission.
    EXPECT_EQ(orchestrator_->Admission().Reservations(), 0);
    // The run's end: reported once when the run was started, never else.
    const size_t ends = hub_->shutdown_reports.size() + hub_->run_stops.size();
    if (registered) {
      // When the answer comes after the shutdown began, the run may or may not have been started,
      // so 0 or 1 starts are both accepted. The ends must match: no start with no end passes,
      // while one start with two ends, or with none, fails.
      EXPECT_LE(run_starts_.starts.size(), 1u);
      EXPECT_EQ(ends, run_starts_.starts.size());
    } else {
      EXPECT_TRUE(run_starts_.starts.empty());
      EXPECT_EQ(ends, 0u);
    }
  }
}

// The daemon's stop signal ends the terminal mirror's pump before the
// orchestrator is disposed (the mirror's cancellation is linked to it); the
// disposal then stops a mirror whose pump is already over.
TEST_F(LaunchShutdownTest, AMirrorWhosePumpTheStopSignalEndedIsStoppedByTheDisposal) {
  WriteProgram(/*silent=*/false);
  auto mirrors = std::make_shared<int>(0);
  auto pumps_ended = std::make_shared<int>(0);
  // Runs when the orchestrator starts a mirror for the agent. The counters are shared pointers
  // captured by value, so the pump's callback can still use them after this function has returned.
  start_mirror_ = [this, mirrors, pumps_ended](AgentInstance& agent) -> std::shared_ptr<CloudTerminalSink> {
    ++*mirrors;
    return CloudTerminalSink::Start(
        io_.get_executor(), agent.id, pump_->FanoutFor(agent.id)->OutputLock(), agent.output_buffer, clock_,
        Logger("mirror"), CloudTerminalSinkOptions{}, daemon_stopping_.Token(),
        [pumps_ended](CloudTerminalSink& sink, CancelToken cancel) -> asio::awaitable<void> {
          // Takes items until the sink yields false, and discards them. The counter below
          // therefore rises when the pump has really ended, not when its cancellation was asked
          // for.
          while (co_await sink.TakeNextAsync(cancel)) {
          }
          ++*pumps_ended;
        });
  };
  Start();
  Launch("agent-1");
  // Waits for both the run's start and the mirror, so the stop signal meets a launch with a mirror
  // already in place.
  ASSERT_TRUE(Drive([&] { return run_starts_.starts.size() == 1 && *mirrors == 1; }));
  const int pid = factory_->spawned_pid;

  daemon_stopping_.Cancel();
  // Fixes the order under test: the pump is over before the disposal is even posted.
  ASSERT_TRUE(Drive([&] { return *pumps_ended == 1; }));
  std::shared_ptr<bool> disposed = BeginDisposal();
  ASSERT_TRUE(DriveAdvancing([&] { return *disposed; })) << "the disposal never ended";
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Gone(pid); }, 30s)) << "the program outlived the shutdown";
  // Exactly one end is expected here, because the run was seen to start before the shutdown.
  EXPECT_EQ(hub_->shutdown_reports.size() + hub_->run_stops.size(), 1u);
}

}  // namespace
}  // namespace drav
