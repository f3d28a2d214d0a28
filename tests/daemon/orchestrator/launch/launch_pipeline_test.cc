#include "daemon/orchestrator/launch/launch_pipeline.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "core/async/event.h"
#include "core/fs/atomic_write.h"
#include "core/recording/transcript_journal.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/pty_launch_parts.h"
#include "daemon/hub/sequenced_command_processor.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/handoff/handoff_takeovers.h"
#include "daemon/orchestrator/handoff_outcome_store.h"
#include "daemon/orchestrator/in_place/in_place_launch.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/orchestrator/reports/agent_registration.h"
#include "daemon/orchestrator/resume/agent_resume_ledger.h"
#include "daemon/orchestrator/resume/boot_resume.h"
#include "daemon/orchestrator/resume/continuation_takeovers.h"
#include "daemon/orchestrator/resume_commands.h"
#include "daemon/pty/unix_pty_process.h"
#include "daemon/pty/unix_spawner_thread.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"
#include "daemon/vendors/claude/claude_launcher.h"
#include "daemon/worktrees/borrow_authorizer.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/daemon/worktrees/worktree_test_support.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/handoff_lease_doubles.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/launch_model_reports_double.h"
#include "tests/support/launch_null_parts.h"
#include "tests/support/manual_clock.h"
#include "tests/support/orchestrator_null_parts.h"
#include "tests/support/permission_bridge_doubles.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server's registration side: answers as told and records what it got.
class PipelineRegistrationHub : public IAgentRegistrationHub {
 public:
  struct Dims {
    std::string agent_id;
    int32_t cols = 0;
    int32_t rows = 0;
    bool operator==(const Dims&) const = default;
  };

  asio::awaitable<Result<AgentRegisteredResponse>> AgentRegisteredAsync(AgentRegistered registration) override {
    registrations.push_back(std::move(registration));
    if (before_answer) before_answer();
    if (fail) co_return Error::Make(ErrorReason::kIo, "hub connection lost");
    co_return answer;
  }
  asio::awaitable<Result<void>> SendTerminalDimensionsAsync(std::string agent_id, int32_t cols, int32_t rows,
                                                            CancelToken) override {
    dims.push_back(Dims{std::move(agent_id), cols, rows});
    co_return Result<void>();
  }

  AgentRegisteredResponse answer = AgentRegisteredResponse::Accepted();
  bool fail = false;
  std::function<void()> before_answer;
  std::vector<AgentRegistered> registrations;
  std::vector<Dims> dims;
};

// A fake `claude` first on PATH: prints its arguments, then waits until the
// test drops a stop file, says bye and exits (the exit code is the file's
// content).
// A configuration whose profile cannot be read.
class UnreadableCaptureScope final : public ICaptureScope {
 public:
  CaptureProfile Read() const override { return CaptureProfile{.profile = std::nullopt, .readable = false}; }
  bool IsOutOfScope(std::string_view, const Profile&) const override { return false; }
};

class LaunchPipelineTest : public orchestrator_testing::OrchestratorFixture {
 public:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    repo_ = root_ / "repo";
    fs::create_directories(repo_ / ".git");
    fs::create_directories(repo_ / "src");
    fs::create_directories(root_ / "loose");
    stop_file_ = root_ / "stop";
    const fs::path bin = testing_support::FakeClaudeScript()
                             .Line("printf 'fake claude ready:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; ")
                             .Line("printf ' cwd=%s\\n' \"$(pwd -P)\"\n")
                             .Line("while [ ! -e '" + stop_file_.string() + "' ]; do sleep 0.05; done\n")
                             .Line("echo bye\n")
                             .Line("exit \"$(cat '" + stop_file_.string() + "')\"\n")
                             .Install(root_ / "bin");
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + saved_path_).c_str(), 1);

    config_.agents.allowed_repos = {};
    limit_->max = 0;
    capture_scope_ = std::make_shared<NoCaptureScope>();
    registration_hub_ = PipelineRegistrationHub();
    acks_.clear();
    run_starts_.starts.clear();
    UseRecovery("daemon-1");
    borrow_ = std::make_unique<BorrowAuthorizer>(config_);
    pty_factory_ = MakeShared<UnixPtyProcessFactory>(spawner_, MakeShared<UnixPtyReader>(), clock_);
  }

  void TearDown() override {
    StopChildren();
    if (orchestrator_) DriveAdvancing([this] { return orchestrator_->Table().Agents().empty(); });
    OrchestratorFixture::TearDown();
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  std::shared_ptr<IHostedAgentRuntimeFactory> ClaudeFactory(std::string program = "claude") {
    return std::make_shared<PtyHostedAgentRuntimeFactory>(
        "claude", std::move(program), Harnesses(), MakeShared<ClaudeLauncher>(config_, Harnesses(), Logger("test")),
        ClaudeReviewerModelResolver::Shared(), *pty_factory_, clock_, Logger("pty-factory"),
        DaemonPtyLaunchParts(worktrees_.manager, (root_ / "home").string()));
  }

  // The orchestrator keeps a resume ledger under the scratch directory
  // (before Start).
  std::shared_ptr<AgentResumeLedger> UseResumeLedger() {
    Shared<AgentResumeLedger> entries = ResumeEntries();
    parts_->resume_ledger = entries;
    return entries;
  }

  void Start(RuntimeFactoryList factories = {}, std::shared_ptr<const IPolicySnapshotProvider> policy = nullptr) {
    if (factories.empty()) factories.push_back(ClaudeFactory());
    LaunchPipelineOptions pipeline_options{
        .pid_records = PidRecordDaemon{
            .store = recovery_->Records(), .daemon_id = "daemon-1", .daemon_epoch = "epoch-1", .clock = clock_}};
    pipeline_options.factories = std::move(factories);
    policy_snapshots_ =
        policy ? std::move(policy) : std::make_shared<PolicySnapshotProvider>(ConfigRoot((root_ / "config").string()));
    pipeline_options.server_url = "https://server.example";
    pipeline_options.brindaval_path = "/opt/drav/bin/drav";
    pipeline_options.daemon_id = "daemon-1";
    AgentOrchestratorOptions options = BaseOptions(notifier_);
    parts_->limit = limit_;
    parts_->lanes =
        MakeShared<orchestrator_testing::TestCommandLanes>(io_.get_executor(), clock_, &acks_, &rejections_);
    StartOrchestrator(std::move(options), "orch");

    registration_ =
        std::make_unique<AgentRegistration>(io_.get_executor(),
                                            AgentRegistrationOptions{.hub = registration_hub_,
                                                                     .run_starts = run_starts_,
                                                                     .repositories = run_repositories_,
                                                                     .stopping = orchestrator_->ShutdownToken(),
                                                                     .clock = clock_},
                                            Logger("registration"));
    pump_ = std::make_unique<AgentOutputPump>(orchestrator_->PumpParts(), MakeShared<AgentTerminalFanouts>(),
                                              testing_support::UnwatchedOutput(), Logger("pump"));
    pipeline_ = std::make_unique<LaunchPipeline>(
        io_.get_executor(), std::move(pipeline_options),
        LaunchPipelineServices{
            .hub = *hub_,
            .repo_checks =
                LaunchRepoChecks{.allow_list = config_, .borrow = *borrow_, .capture_scope = *capture_scope_},
            .policy_snapshots = *policy_snapshots_,
            .journals =
                MakeShared<LaunchJournals>(io_.get_executor(), clock_, *journal_locks_, (root_ / "state").string()),
            .reviewer_certification = certification_,
            .installed_versions = orchestrator_testing::ClaudeInstalledVersionOnly(installed_version_),
            .claude_command_probe = command_probe_,
            .acp_transcripts = transcript_binding_,
            .bridge = *bridge_,
            .flow_submissions = flow_server_,
            .attachments = attachments_,
            .termination = *termination_,
            .accounts = *accounts_,
            .recorder = no_recordings_,
            .reviewer_floors = seeded_floors_},
        PipelineParts(notifier_, orchestrator_->Epoch()),
        LaunchPipelineRuns{.orchestrator = orchestrator_->LaunchParts(),
                           .registration = *registration_,
                           .pump = *pump_,
                           .commands = command_reports_,
                           .session_ids = MakeShared<orchestrator_testing::FnSessionIdDetection>(),
                           .models = model_reports_},
        worktrees_.manager, Logger("pipeline"));
    StartDispatch(*pipeline_);
  }

  // The stop file appears with its content whole: the program stops on the
  // file's existence and then reads its exit code from it, and a file that
  // existed before its content was written gave it `exit ""` (sh: 2).
  void StopChildren(int exit_code = 0) {
    if (!fs::exists(stop_file_)) ASSERT_TRUE(WriteFileAtomic(stop_file_.string(), std::to_string(exit_code)));
  }

  LaunchAgentCommand Borrowed(std::string id) {
    LaunchAgentCommand command;
    command.agent_id = std::move(id);
    command.prompt = "fix the tests";
    command.vendor = "claude";
    command.repo_path = repo_.string();
    command.borrowed = true;
    command.borrow_cwd = (repo_ / "src").string();
    command.effort = "AUTO";
    return command;
  }

  // Straight into the pipeline, as the orchestrator's admission calls it.
  // `published` is given the agent the launch published.
  // With `resume`, as a resume attempt calls it.
  CommandOutcome LaunchDirect(LaunchAgentCommand command, CancelToken cancel = {},
                              std::shared_ptr<AgentInstance>* published = nullptr, ResumeLaunch* resume = nullptr) {
    auto hold = std::make_shared<LaunchHold>(std::make_shared<std::atomic<int32_t>>(0));
    auto answer = std::make_shared<std::optional<Result<CommandOutcome>>>();
    asio::co_spawn(
        io_,
        [](LaunchPipeline* pipeline, LaunchAgentCommand command, std::shared_ptr<LaunchHold> hold, CancelToken cancel,
           std::shared_ptr<std::optional<Result<CommandOutcome>>> answer, std::shared_ptr<AgentInstance>* published,
           ResumeLaunch* resume) -> asio::awaitable<void> {
          AgentCallback on_agent = [published](const std::shared_ptr<AgentInstance>& agent) {
            if (published) *published = agent;
          };
          if (resume) {
            answer->emplace(co_await pipeline->LaunchResumedAsync(std::move(command), *resume,
                                                                  LaunchConsentDecision{.allowed = true}, *hold,
                                                                  cancel, std::move(on_agent)));
          } else {
            answer->emplace(co_await pipeline->LaunchAdmittedAsync(
                std::move(command), LaunchConsentDecision{.allowed = true}, *hold, cancel, std::move(on_agent)));
          }
        }(pipeline_.get(), std::move(command), hold, cancel, answer, published, resume),
        testing_support::FailTestOnException{"launch"});
    if (!DriveAdvancing([&] { return answer->has_value(); }) || !**answer) {
      ADD_FAILURE() << "the pipeline did not answer";
      return {};
    }
    io_.poll();
    return ***answer;
  }

  // The resume of an agent that worked in the repository's src directory.
  ResumeLaunch BorrowedResume(const std::string& id, CancelToken token) const {
    ResumeLedgerEntry entry;
    entry.agent_id = id;
    entry.vendor = "claude";
    entry.launch = ResumeLaunchDescriptor{.prompt = "fix the tests", .work = WorkLocation::kBorrowedCwd};
    return ResumeLaunch{
        .entry = std::move(entry),
        .worktree = std::make_shared<const WorktreeInfo>(WorktreeInfo::Borrowed(fs::canonical(repo_ / "src").string())),
        .attempt_of = id,
        .token = std::move(token)};
  }

  // The agents' entries over a resume ledger of the fixture's own (ledger_).
  Shared<AgentResumeLedger> ResumeEntries() {
    ledger_ = std::make_shared<ResumeLedger>(
        ResumeLedgerStore((root_ / "resume").string(), clock_, SystemAtomicWriteCalls()),
        ResumeLedgerStore((root_ / "participants").string(), clock_, SystemAtomicWriteCalls()), Logger("ledger"));
    return MakeShared<AgentResumeLedger>(
        ledger_, clock_, LedgerWriter{.daemon_id = "daemon-1", .instance_id = "i-1", .run_epoch = "epoch-1"},
        Logger("entries"));
  }

  std::vector<std::string> Reported() const {
    std::vector<std::string> reasons;
    for (const auto& failed : hub_->launch_failed) reasons.push_back(failed.reason);
    return reasons;
  }

  asio::io_context& io() { return io_; }

  // The spawner thread outlives the children's factory.
  UnixSpawnerThread spawner_;
  DaemonConfig config_;
  fs::path repo_;
  fs::path stop_file_;
  std::string saved_path_;
  Shared<orchestrator_testing::SettableAgentLimit> limit_ = MakeShared<orchestrator_testing::SettableAgentLimit>();
  std::shared_ptr<const ICaptureScope> capture_scope_;
  // The daemon's accounts (by default it keeps none).
  NoAccountChooser no_accounts_;
  NoRecordingClaims no_recordings_;
  SeededReviewerFloors seeded_floors_;
  const IAccountChooser* accounts_ = &no_accounts_;
  PipelineRegistrationHub registration_hub_;
  std::unique_ptr<BorrowAuthorizer> borrow_;
  std::optional<Shared<UnixPtyProcessFactory>> pty_factory_;
  Shared<orchestrator_testing::FixedCommandProbe> command_probe_ =
      MakeShared<orchestrator_testing::FixedCommandProbe>();
  Shared<testing_support::RecordingLaunchModelReports> model_reports_ =
      MakeShared<testing_support::RecordingLaunchModelReports>();
  Shared<orchestrator_testing::RecordingCommandReports> command_reports_ =
      MakeShared<orchestrator_testing::RecordingCommandReports>();
  testing_support::RealWorktreeManager worktrees_;
  Shared<orchestrator_testing::FixedReviewerCertificationFacts> certification_ =
      MakeShared<orchestrator_testing::FixedReviewerCertificationFacts>();
  Shared<orchestrator_testing::FixedInstalledVersion> installed_version_ =
      MakeShared<orchestrator_testing::FixedInstalledVersion>();
  std::shared_ptr<JournalPathLocks> journal_locks_ = std::make_shared<JournalPathLocks>(clock_);
  std::shared_ptr<IPermissionBridgeAddress> bridge_ = std::make_shared<testing_support::NoPermissionBridge>();
  Shared<orchestrator_testing::RecordingFlowServer> flow_server_ =
      MakeShared<orchestrator_testing::RecordingFlowServer>();
  std::shared_ptr<ResumeLedger> ledger_;
  orchestrator_testing::CountingTranscriptBinding transcript_binding_;
  NoAttachmentFetcher attachments_;
  std::shared_ptr<const IPolicySnapshotProvider> policy_snapshots_;
  // Replaced before Start by a test that decides whose a process is.
  std::shared_ptr<const ResumeTermination> termination_ = orchestrator_testing::RealResumeTermination();
  // The orchestrator's and the pipeline's.
  DaemonStatusNotifier notifier_;
  std::unique_ptr<LaunchPipeline> pipeline_;
  std::unique_ptr<AgentRegistration> registration_;
  std::unique_ptr<AgentOutputPump> pump_;
  std::vector<CommandAck> acks_;
  std::vector<CommandRejected> rejections_;
  orchestrator_testing::RecordingRunStarts run_starts_;
  orchestrator_testing::RecordingRunRepositories run_repositories_;
};

TEST_F(LaunchPipelineTest, SequencedBorrowedLaunchRunsTheVendorProgramRegistersPumpsAndFinalisesItsExit) {
  Start();
  LaunchAgentCommand command = Borrowed("agent-1");
  command.epoch = "epoch-1";
  command.seq = 1;
  command.command_id = "cmd-1";
  asio::co_spawn(io_, dispatch_->HandleLaunchAgent(command), testing_support::FailTestOnException{"launch"});

  const auto processed = [this] {
    return std::any_of(acks_.begin(), acks_.end(),
                       [](const CommandAck& ack) { return ack.state == CommandAckState::kProcessed; });
  };
  ASSERT_TRUE(Drive(processed));
  const CommandAck& ack = *std::find_if(acks_.begin(), acks_.end(),
                                        [](const CommandAck& a) { return a.state == CommandAckState::kProcessed; });
  EXPECT_EQ(ack.outcome_kind, CommandOutcomeKind::kLaunchExecuted) << ::testing::PrintToString(Reported());
  // The launch line names each value in its own place.
  EXPECT_TRUE(log_.Contains("(vendor=claude, effort=default, model=default)"))
      << ::testing::PrintToString(log_.Texts());
  std::shared_ptr<AgentInstance> agent = orchestrator_->Table().Find("agent-1");
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(orchestrator_->Admission().Reservations(), 0);
  EXPECT_EQ(orchestrator_->Readings().BuildLiveAgents().size(), 1u)
      << "the pending row left once the agent was published";

  // Registered, sized and started on the server, in that order of calls.
  ASSERT_EQ(registration_hub_.registrations.size(), 1u);
  EXPECT_EQ(registration_hub_.registrations[0].agent_id, "agent-1");
  EXPECT_EQ(registration_hub_.registrations[0].vendor, "claude");
  EXPECT_EQ(registration_hub_.registrations[0].runtime_transport, "pty");
  EXPECT_EQ(registration_hub_.dims, (std::vector<PipelineRegistrationHub::Dims>{{"agent-1", 120, 40}}));
  ASSERT_EQ(run_starts_.starts.size(), 1u);
  const std::string borrowed_dir = fs::canonical(repo_ / "src").string();
  EXPECT_EQ(run_starts_.starts[0].second.worktree_path, borrowed_dir);
  EXPECT_EQ(run_starts_.starts[0].second.repo_path, repo_.string());
  EXPECT_EQ(run_starts_.starts[0].second.effort, std::nullopt) << "AUTO means no effort";
  // The launch's model is handed to the model reports with its command.
  ASSERT_EQ(model_reports_->asked.size(), 1u);
  EXPECT_EQ(model_reports_->asked[0].first, "agent-1");
  EXPECT_EQ(model_reports_->asked[0].second.command_id, "cmd-1");

  // The pid record names the child with its start token.
  AgentPidRecordStore::ReadAnswer record = recovery_->Records().TryRead("agent-1");
  ASSERT_TRUE(record.record);
  EXPECT_EQ(record.record->pid, agent->runtime->Pid());
  ASSERT_TRUE(agent->start_identity);
  EXPECT_EQ(record.record->start_identity, agent->start_identity);

  // Its output reaches the buffer and moves it to "Running"; the session is
  // pinned on the command line, in the borrowed directory.
  ASSERT_TRUE(Drive([&] {
    const std::string text = agent->output_buffer.Snapshot();
    const size_t cwd = text.find(" cwd=");
    return cwd != std::string::npos && text.find('\n', cwd) != std::string::npos;
  }));
  const std::string screen = agent->output_buffer.Snapshot();
  EXPECT_NE(screen.find("[--session-id] [" + agent->vendor_session.value_or("?") + "]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("cwd=" + borrowed_dir), std::string::npos) << screen;
  EXPECT_EQ(agent->status, agent_status::kRunning);
  ASSERT_TRUE(Drive([&] {
    return std::any_of(hub_->statuses.begin(), hub_->statuses.end(),
                       [](const AgentStatusChanged& s) { return s.status == "Running"; });
  }));

  // The program ends by itself: the run is finalised once, as exited.
  clock_.Advance(5s);
  StopChildren(0);
  ASSERT_TRUE(DriveAdvancing([&] { return orchestrator_->Table().Find("agent-1") == nullptr; }));
  EXPECT_NE(agent->output_buffer.Snapshot().find("bye"), std::string::npos);
  ASSERT_EQ(hub_->run_stops.size(), 1u);
  EXPECT_EQ(hub_->run_stops[0].second.reason, "exited");
  EXPECT_EQ(hub_->run_stops[0].second.exit_code, 0);
  EXPECT_TRUE(hub_->launch_failed.empty()) << ::testing::PrintToString(Reported());
}

// Every exit of the pipeline: what is reported, what the command answers,
// and that nothing is left held (no reservation, pending row or agent).
TEST_F(LaunchPipelineTest, EachExitReportsItsReasonAnswersItsOutcomeAndReleasesEverything) {
  struct Case {
    std::string name;
    std::function<void(LaunchAgentCommand&, LaunchPipelineTest&)> change;
    CommandOutcomeKind kind;
    std::optional<CommandRejectedReason> reject;
    std::string reported;  // prefix; empty: nothing reported
  };
  const std::string attachment = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"unknown vendor", [](LaunchAgentCommand& c, auto&) { c.vendor = "nope"; }, CommandOutcomeKind::kLaunchRejected,
       CommandRejectedReason::kSemantic, "Unknown vendor: nope"},
      {"blank vendor", [](LaunchAgentCommand& c, auto&) { c.vendor = " "; }, CommandOutcomeKind::kLaunchRejected,
       CommandRejectedReason::kSemantic, "Unknown vendor:  "},
      {"borrowed review",
       [](LaunchAgentCommand& c, auto&) {
         c.kind = LaunchKind::kReview;
         c.review = ReviewLaunchInfo{.owner = "o", .repo = "r", .pr_number = 3};
       },
       CommandOutcomeKind::kLaunchRejected, CommandRejectedReason::kSemantic,
       "Borrowed PR reviews are not supported; retry with an owned review worktree."},
      {"borrowed review flow of an uncertified vendor",
       [](LaunchAgentCommand& c, auto&) { c.kind = LaunchKind::kReviewFlow; }, CommandOutcomeKind::kLaunchRejected,
       CommandRejectedReason::kSemantic, "Borrowed review flows are not certified for 'claude'"},
      {"at capacity",
       [](LaunchAgentCommand&, LaunchPipelineTest& t) {
         t.limit_->max = 1;
         t.recovery_->Quarantine().Put(
             AgentKillQuarantine::Entry{.agent_id = "stuck", .pid = 1, .identity = "x", .kind = "Default"});
       },
       CommandOutcomeKind::kLaunchRejected, CommandRejectedReason::kDaemonCapacity, "At max capacity (1 agents)"},
      {"repository not allowed",
       [](LaunchAgentCommand&, LaunchPipelineTest& t) { t.config_.agents.allowed_repos = {"/elsewhere"}; },
       CommandOutcomeKind::kLaunchRejected, CommandRejectedReason::kSemantic, "Repo path not allowed: "},
      {"repository missing", [&](LaunchAgentCommand& c, auto&) { c.repo_path = (root_ / "gone").string(); },
       CommandOutcomeKind::kLaunchRejected, CommandRejectedReason::kSemantic, "Repo path does not exist: "},
      {"capture scope unreadable",
       [](LaunchAgentCommand&, LaunchPipelineTest& t) {
         t.capture_scope_ = std::make_shared<UnreadableCaptureScope>();
       },
       CommandOutcomeKind::kLaunchRejected, CommandRejectedReason::kSemantic,
       "out_of_capture_scope: the profile's capture scope could not be read"},
      // Case does not count ("High" is "high"); a level no vendor knows does.
      {"effort no vendor knows", [](LaunchAgentCommand& c, auto&) { c.effort = "Highest"; },
       CommandOutcomeKind::kLaunchRejected, CommandRejectedReason::kSemantic, "Invalid effort level: Highest"},
      {"owned worktree whose root leaves the repository",
       [this](LaunchAgentCommand& c, auto&) {
         c.borrowed = false;
         std::error_code ignored;
         fs::create_directory_symlink(root_ / "loose", repo_ / ".brindaval", ignored);
       },
       CommandOutcomeKind::kLaunchFailedCleaned, std::nullopt, "standalone_snapshot_destination_escape"},
      {"borrowed directory outside any repository",
       [this](LaunchAgentCommand& c, auto&) { c.borrow_cwd = (root_ / "loose").string(); },
       CommandOutcomeKind::kLaunchFailedCleaned, std::nullopt, "borrow_auth_failed: not_allowed"},
      {"borrowed directory missing", [](LaunchAgentCommand& c, auto&) { c.borrow_cwd.reset(); },
       CommandOutcomeKind::kLaunchFailedCleaned, std::nullopt, "borrow_auth_failed: path_absent"},
      {"borrowed hand-off", [](LaunchAgentCommand& c, auto&) { c.handoff = HandoffLaunch{}; },
       CommandOutcomeKind::kLaunchRejected, CommandRejectedReason::kSemantic,
       "invalid_handoff: a borrowed launch cannot hand off"},
      {"hand-off without its start",
       [](LaunchAgentCommand& c, auto&) {
         c.borrowed = false;
         c.handoff = HandoffLaunch{.source = {.session_id = "src"}};
       },
       CommandOutcomeKind::kLaunchRejected, CommandRejectedReason::kSemantic,
       "invalid_handoff: the block is incomplete"},
      {"hand-off into a checkout of another repository",
       [](LaunchAgentCommand& c, auto&) {
         c.borrowed = false;
         c.handoff = HandoffLaunch{
             .start = {.start_sha = std::string(40, 'a'), .checkout = "Detached", .source = "DefaultBranch",
                       .detach_reason = "None"},
             .source = {.session_id = "src", .repo_owner = "acme", .repo_name = "widgets"}};
       },
       CommandOutcomeKind::kLaunchRejected, CommandRejectedReason::kSemantic, "repo_mismatch: "},
      {"attachments outside an owned worktree",
       [&](LaunchAgentCommand& c, auto&) { c.attachment_ids = std::vector<std::string>{attachment}; },
       CommandOutcomeKind::kLaunchFailedCleaned, std::nullopt,
       "attachments_refused: attachments need a daemon-owned worktree"},
      {"registration call fails after publication",
       [](LaunchAgentCommand&, LaunchPipelineTest& t) { t.registration_hub_.fail = true; },
       CommandOutcomeKind::kLaunchFailedCleaned, std::nullopt, "hub connection lost"},
      {"reviewer certified on an earlier connection",
       [](LaunchAgentCommand& c, auto&) {
         c.kind = LaunchKind::kReviewFlow;
         c.borrowed = false;
         c.reviewer_certification = ReviewerCertificationRequirement{
             .vendor = "claude",
             .required_launcher_policy_version = std::string(kImplementedLauncherPolicy),
             .expected_daemon_connection_id = "conn-0"};
       },
       CommandOutcomeKind::kLaunchRejected, CommandRejectedReason::kSemantic,
       "reviewer_certification_transient: this daemon reconnected after the certification was issued"},
      {"reviewer certified for another Claude Code version",
       [](LaunchAgentCommand& c, LaunchPipelineTest& t) {
         c.kind = LaunchKind::kReviewFlow;
         c.borrowed = false;
         c.reviewer_certification = ReviewerCertificationRequirement{
             .vendor = "claude",
             .allowed_cli_ranges = "2.1.0",
             .required_launcher_policy_version = std::string(kImplementedLauncherPolicy),
             .expected_daemon_connection_id = "conn-1",
             .expected_cli_version = "2.0.9"};
         t.installed_version_->version = "2.1.0";
       },
       CommandOutcomeKind::kLaunchRejected, CommandRejectedReason::kSemantic,
       "reviewer_certification_transient: the installed claude CLI is '2.1.0' but this daemon advertised '2.0.9'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    *certification_ = orchestrator_testing::FixedReviewerCertificationFacts();
    *installed_version_ = orchestrator_testing::FixedInstalledVersion();
    LaunchAgentCommand command = Borrowed("agent-x");
    c.change(command, *this);
    Start();
    const CommandOutcome outcome = LaunchDirect(command);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.reject_reason, c.reject);
    EXPECT_EQ(outcome.agent_id, "agent-x");
    if (c.reported.empty()) {
      EXPECT_TRUE(hub_->launch_failed.empty());
    } else {
      ASSERT_EQ(hub_->launch_failed.size(), 1u) << ::testing::PrintToString(Reported());
      EXPECT_EQ(hub_->launch_failed[0].reason.rfind(c.reported, 0), 0u) << hub_->launch_failed[0].reason;
    }
    EXPECT_EQ(orchestrator_->Admission().Reservations(), 0);
    EXPECT_TRUE(orchestrator_->Readings().BuildLiveAgents().empty()) << "no pending row or agent is left";
    EXPECT_EQ(orchestrator_->Table().Find("agent-x"), nullptr);
    // A refused certification re-advertises the capabilities.
    EXPECT_EQ(certification_->refreshes, c.reported.rfind("reviewer_certification", 0) == 0 ? 1 : 0);
  }
}

TEST_F(LaunchPipelineTest, AFailureAfterPublicationCleansUpTheAgentBeforeReportingAndLeavesNoChild) {
  Start();
  registration_hub_.fail = true;
  const CommandOutcome outcome = LaunchDirect(Borrowed("agent-2"));
  EXPECT_EQ(outcome.kind, CommandOutcomeKind::kLaunchFailedCleaned);
  ASSERT_EQ(registration_hub_.registrations.size(), 1u);
  EXPECT_TRUE(log_.Contains("Failed to launch agent agent-2"));
  // Clean-up ran first: the server heard the agent leave, then the failure.
  EXPECT_EQ(hub_->unregistered.size(), 1u);
  EXPECT_EQ(Reported(), std::vector<std::string>{"hub connection lost"});
  EXPECT_FALSE(recovery_->Records().Exists("agent-2")) << "the clean-up removes the pid record";
  EXPECT_TRUE(run_starts_.starts.empty());
}

// The agent and its start carry the approval policy of its working tree;
// a policy that cannot be built leaves the launch without one.
TEST_F(LaunchPipelineTest, TheLaunchCarriesThePolicySnapshotOfItsWorkingTree) {
  fs::create_directories(repo_ / "src" / ".drav");
  std::ofstream(repo_ / "src" / ".drav" / "approvals.yaml")
      << "version: 1\nrules:\n  - {match: {kind: shell, command: 'rm *'}, outcome: deny}\n";
  Start();
  ASSERT_EQ(LaunchDirect(Borrowed("agent-1")).kind, CommandOutcomeKind::kLaunchExecuted);
  const std::shared_ptr<AgentInstance> agent = orchestrator_->Table().Find("agent-1");
  ASSERT_NE(agent, nullptr);
  ASSERT_NE(agent->policy_snapshot, nullptr);
  ASSERT_EQ(agent->policy_snapshot->documents.size(), 1u);
  EXPECT_EQ(agent->policy_snapshot->documents[0].scope, PolicyScope::kRepo);
  EXPECT_FALSE(agent->policy_unavailable);
  EXPECT_FALSE(log_.Contains("is degraded"));
  // The server learns the documents once, as a run event of the agent.
  ASSERT_EQ(hub_->policy_snapshots.size(), 1u);
  EXPECT_EQ(hub_->policy_snapshots[0].first, "agent-1");
  const PolicySnapshotUploadV1& upload = hub_->policy_snapshots[0].second;
  EXPECT_EQ(upload.session_id, "agent-1");
  EXPECT_EQ(upload.snapshot_id, agent->policy_snapshot->id);
  ASSERT_EQ(upload.documents.size(), 1u);
  EXPECT_EQ(upload.documents[0].scope, "repo");
  EXPECT_EQ(upload.documents[0].content, agent->policy_snapshot->documents[0].content);

  // A working tree without any approvals.yaml sends none.
  fs::remove_all(repo_ / "src" / ".drav");
  ASSERT_EQ(LaunchDirect(Borrowed("agent-2")).kind, CommandOutcomeKind::kLaunchExecuted);
  ASSERT_NE(orchestrator_->Table().Find("agent-2"), nullptr);
  EXPECT_TRUE(orchestrator_->Table().Find("agent-2")->policy_snapshot->IsEmpty());
  EXPECT_EQ(hub_->policy_snapshots.size(), 1u);
}

class FailingPolicySnapshots final : public IPolicySnapshotProvider {
 public:
  Result<std::shared_ptr<const PolicySnapshot>> BuildFor(const std::string&) const override {
    return Error::Make(ErrorReason::kIo, "the configuration directory is gone");
  }
};

TEST_F(LaunchPipelineTest, APolicySnapshotThatCannotBeBuiltNeverStopsTheLaunch) {
  Start({}, std::make_shared<FailingPolicySnapshots>());
  ASSERT_EQ(LaunchDirect(Borrowed("agent-1")).kind, CommandOutcomeKind::kLaunchExecuted);
  const std::shared_ptr<AgentInstance> agent = orchestrator_->Table().Find("agent-1");
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->policy_snapshot, nullptr);
  EXPECT_TRUE(agent->policy_unavailable);
  EXPECT_TRUE(log_.Contains("Failed to build the approval-policy snapshot for agent agent-1; launching without one"))
      << ::testing::PrintToString(log_.Texts());
  EXPECT_TRUE(hub_->policy_snapshots.empty());
}

TEST_F(LaunchPipelineTest, AProgramThatCannotStartIsReportedWithItsErrorAndHoldsNothing) {
  Start({ClaudeFactory((root_ / "no-such-program").string())});
  const CommandOutcome outcome = LaunchDirect(Borrowed("agent-3"));
  EXPECT_EQ(outcome.kind, CommandOutcomeKind::kLaunchFailedCleaned);
  ASSERT_EQ(hub_->launch_failed.size(), 1u);
  EXPECT_FALSE(hub_->launch_failed[0].reason.empty());
  EXPECT_TRUE(log_.Contains("Failed to launch agent agent-3"));
  EXPECT_EQ(orchestrator_->Admission().Reservations(), 0);
  EXPECT_TRUE(orchestrator_->Readings().BuildLiveAgents().empty());
  EXPECT_TRUE(registration_hub_.registrations.empty());
}

// The terminal factory, whose start opens the launch's journal as a runtime
// with its own transcript does, and then fails.
class JournalThenFailFactory final : public IHostedAgentRuntimeFactory {
 public:
  explicit JournalThenFailFactory(std::shared_ptr<IHostedAgentRuntimeFactory> inner) : inner_(std::move(inner)) {}
  std::string Vendor() const override { return inner_->Vendor(); }
  bool IsAvailable() const override { return inner_->IsAvailable(); }
  std::string CliPath() const override { return inner_->CliPath(); }
  bool SupportsUnattended() const override { return inner_->SupportsUnattended(); }
  bool SupportsRestartResume() const override { return inner_->SupportsRestartResume(); }
  asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext& context, CancelToken) override {
    opened = context.journal && co_await context.journal->OpenAsync(LaunchPipeline::WorktreePathOf(context), "m-1");
    co_return Error::Make(ErrorReason::kIo, "the session did not start");
  }
  bool opened = false;

 private:
  std::shared_ptr<IHostedAgentRuntimeFactory> inner_;
};

// A launch that fails after its runtime opened the journal leaves no journal
// behind; a journal file that was there before the launch (an earlier run of
// the same agent id) is completed and kept.
TEST_F(LaunchPipelineTest, AFailedLaunchDiscardsTheJournalItCreatedAndKeepsOneItFound) {
  auto factory = std::make_shared<JournalThenFailFactory>(ClaudeFactory());
  Start({factory});
  const fs::path transcripts = root_ / "state" / "transcripts";
  struct Case {
    std::string id;
    bool existed;
  };
  for (const Case& c : {Case{"agent-5", false}, Case{"agent-6", true}}) {
    SCOPED_TRACE(c.id);
    const fs::path file = transcripts / (AgentFileNames::For(c.id) + ".jsonl");
    if (c.existed) {
      fs::create_directories(transcripts);
      std::ofstream(file) << "{\"kind\":\"earlier\"}\n";
    }
    factory->opened = false;
    EXPECT_EQ(LaunchDirect(Borrowed(c.id)).kind, CommandOutcomeKind::kLaunchFailedCleaned);
    EXPECT_TRUE(factory->opened) << "the start got the launch's journal and opened it";
    EXPECT_EQ(Reported().back(), "the session did not start");
    ASSERT_EQ(fs::exists(file), c.existed);
    if (c.existed) {
      std::ifstream in(file);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_NE(lines[1].find(R"("kind":"session_started")"), std::string::npos) << lines[1];
    }
  }
  EXPECT_EQ(orchestrator_->Admission().Reservations(), 0);
}

// A runtime with its own transcript: it names the session and the model it
// resolved.
class StaticTranscriptSource final : public IAcpTranscriptSource {
 public:
  std::optional<std::string> AcpSessionId() const override { return "acp-session-1"; }
  std::optional<std::string> Cwd() const override { return std::nullopt; }
  std::optional<std::string> ResolvedModel() const override { return "resolved-model"; }
  bool Reopened() const override { return false; }
  asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken) override { co_return std::nullopt; }
};

// Keeps the start context each launch hands its vendor's factory, starts the
// real program, and gives the start a transcript source when told to.
class RecordingStartFactory final : public IHostedAgentRuntimeFactory {
 public:
  explicit RecordingStartFactory(std::shared_ptr<IHostedAgentRuntimeFactory> inner) : inner_(std::move(inner)) {}
  std::string Vendor() const override { return inner_->Vendor(); }
  bool IsAvailable() const override { return inner_->IsAvailable(); }
  std::string CliPath() const override { return inner_->CliPath(); }
  bool SupportsUnattended() const override { return inner_->SupportsUnattended(); }
  bool SupportsRestartResume() const override { return inner_->SupportsRestartResume(); }
  asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext& context, CancelToken cancel) override {
    contexts.push_back(context);
    Result<HostedRuntimeStart> started = co_await inner_->StartAsync(context, cancel);
    if (started && with_transcript) started->roles.transcript = MakeShared<StaticTranscriptSource>();
    co_return started;
  }
  bool with_transcript = false;
  std::vector<RuntimeStartContext> contexts;

 private:
  std::shared_ptr<IHostedAgentRuntimeFactory> inner_;
};

// What the server sent with a launch reaches, unchanged, the start context
// of the vendor's runtime, the agent record, its pid record and its
// registration on the server.
TEST_F(LaunchPipelineTest, TheFactsOfALaunchReachTheStartTheAgentItsPidRecordAndItsRegistration) {
  struct Case {
    std::string name;
    std::function<void(LaunchAgentCommand&)> change;
    bool with_transcript = false;
    // The model the agent runs and is registered with.
    std::string model;
    // The vendor session the agent record keeps; empty: the pinned one.
    std::string vendor_session;
    bool bridged_since_start = true;
  };
  const std::string resumed = "5d1b2c3e-0000-4000-8000-00000000abcd";
  const std::vector<Case> cases = {
      {"fresh borrowed terminal launch", [](LaunchAgentCommand&) {}, false, "sonnet", "", true},
      {"resumed terminal launch", [&](LaunchAgentCommand& c) { c.resume_session_id = resumed; }, false, "sonnet",
       resumed, false},
      {"runtime with its own transcript", [](LaunchAgentCommand& c) { c.acp_permission_preset = "read-only"; }, true,
       "resolved-model", "acp-session-1", true},
      {"launch titled by the server",
       [](LaunchAgentCommand& c) { c.title = "  Fix the flaky test  "; },
       false, "sonnet", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto factory = std::make_shared<RecordingStartFactory>(ClaudeFactory());
    factory->with_transcript = c.with_transcript;
    Start({factory});
    LaunchAgentCommand command = Borrowed("agent-f");
    command.model = "sonnet";
    command.effort = "high";
    command.flow_run_id = "run-7";
    command.requester_user_id = "user-9";
    command.requester_display = "Ada";
    command.inactivity_bound_seconds = 600;
    c.change(command);
    std::shared_ptr<AgentInstance> agent;
    ASSERT_EQ(LaunchDirect(command, {}, &agent).kind, CommandOutcomeKind::kLaunchExecuted)
        << ::testing::PrintToString(Reported());
    ASSERT_NE(agent, nullptr);
    // The start context.
    ASSERT_EQ(factory->contexts.size(), 1u);
    const RuntimeStartContext& context = factory->contexts[0];
    EXPECT_EQ(context.agent_id, "agent-f");
    EXPECT_EQ(context.vendor, "claude");
    EXPECT_EQ(context.source_repo_path, repo_.string());
    EXPECT_EQ(context.prompt, "fix the tests");
    EXPECT_EQ(context.model, "sonnet");
    EXPECT_EQ(context.effort, "high");
    EXPECT_EQ(context.work, WorkLocation::kBorrowedCwd);
    EXPECT_EQ(context.acp_permission_preset, command.acp_permission_preset);
    EXPECT_EQ(context.resume_session_id, command.resume_session_id);
    EXPECT_EQ(context.flow_role, std::nullopt) << "only a review flow's start names its role";
    EXPECT_FALSE(context.is_private);
    EXPECT_EQ(context.pinned_session_id.has_value(), !command.resume_session_id.has_value());

    // The agent record.
    EXPECT_EQ(agent->id, "agent-f");
    EXPECT_EQ(agent->prompt, "fix the tests");
    EXPECT_EQ(agent->model, c.model);
    EXPECT_EQ(agent->effort, "high");
    EXPECT_EQ(agent->repo_path, repo_.string());
    EXPECT_EQ(agent->vendor, "claude");
    EXPECT_EQ(agent->kind, LaunchKind::kDefault);
    EXPECT_EQ(agent->flow_run_id, "run-7");
    EXPECT_EQ(agent->requester_user_id, "user-9");
    EXPECT_EQ(agent->requester_display, "Ada");
    EXPECT_EQ(agent->inactivity_bound_seconds, 600);
    EXPECT_EQ(agent->permission_preset, command.acp_permission_preset);
    EXPECT_EQ(agent->work, WorkLocation::kBorrowedCwd);
    EXPECT_FALSE(agent->scratch_workspace);
    EXPECT_FALSE(agent->is_private);
    EXPECT_EQ(agent->bridged_since_start, c.bridged_since_start);
    EXPECT_EQ(agent->vendor_session, c.vendor_session.empty() ? context.pinned_session_id
                                                              : std::optional<std::string>(c.vendor_session));
    EXPECT_EQ(agent->session_id.has_value(), c.with_transcript);
    ASSERT_TRUE(agent->start_title);
    EXPECT_EQ(agent->start_title->text, command.title ? "Fix the flaky test" : "fix the tests");
    EXPECT_EQ(agent->start_title->derived, !command.title) << "a title from the prompt is derived";

    // Its pid record.
    AgentPidRecordStore::ReadAnswer record = recovery_->Records().TryRead("agent-f");
    ASSERT_TRUE(record.record);
    EXPECT_EQ(record.record->kind, "Default");
    EXPECT_EQ(record.record->vendor, "claude");
    EXPECT_EQ(record.record->flow_run_id, "run-7");
    EXPECT_EQ(record.record->flow_role, std::nullopt);

    // Its registration.
    ASSERT_EQ(registration_hub_.registrations.size(), 1u);
    const AgentRegistered& registered = registration_hub_.registrations[0];
    EXPECT_EQ(registered.agent_id, "agent-f");
    EXPECT_EQ(registered.prompt, "fix the tests");
    EXPECT_EQ(registered.model, c.model);
    EXPECT_EQ(registered.effort, "high");
    EXPECT_EQ(registered.repo_path, repo_.string());
    EXPECT_EQ(registered.vendor, "claude");
    EXPECT_EQ(registered.runtime_transport, "pty");
    EXPECT_EQ(registered.permission_preset, command.acp_permission_preset);
    EXPECT_EQ(registered.title, agent->start_title->text);
    EXPECT_EQ(registered.title_derived, agent->start_title->derived);
    EXPECT_EQ(registered.session_id, std::nullopt);
  }
}

// The bridge's reviewer side: listening or not, it keeps each registered
// grant under a capability URL of its own and notes what was revoked.
class RecordingReviewerBridge final : public IPermissionBridgeAddress {
 public:
  static constexpr std::string_view kOwn = "http://127.0.0.1:4100/own";
  std::optional<std::string> BaseUrl() const override {
    return listening ? std::optional<std::string>(kOwn) : std::nullopt;
  }
  std::optional<std::string> AgentBaseUrl(const std::string&) override { return BaseUrl(); }
  Result<std::string> RegisterReviewerToken(ReviewerGrant grant) override {
    grants.push_back(std::move(grant));
    return "http://127.0.0.1:4100/reviewer-" + std::to_string(grants.size());
  }
  void RevokeReviewerToken(std::string_view url_or_token) override { revoked.emplace_back(url_or_token); }
  Result<std::optional<ReviewContextGeneration>> PublishReviewerContext(std::string_view,
                                                                       ReviewContextGeneration) override {
    return Error::Make(ErrorReason::kInvalidOperation, "reviewer_context_token_revoked");
  }
  bool listening = true;
  std::vector<ReviewerGrant> grants;
  std::vector<std::string> revoked;
};

// A vendor whose borrowed reviews run in an independent snapshot: it keeps
// the start contexts and starts the real program unless told to fail.
class SnapshotReviewFactory final : public IHostedAgentRuntimeFactory {
 public:
  explicit SnapshotReviewFactory(std::shared_ptr<IHostedAgentRuntimeFactory> inner) : inner_(std::move(inner)) {}
  std::string Vendor() const override { return vendor.value_or(inner_->Vendor()); }
  bool IsAvailable() const override { return inner_->IsAvailable(); }
  std::string CliPath() const override { return inner_->CliPath(); }
  bool SupportsUnattended() const override { return true; }
  bool SupportsBorrowedReviewFlow() const override { return true; }
  bool SupportsRestartResume() const override { return inner_->SupportsRestartResume(); }
  bool BorrowedReviewRequiresIndependentSnapshot() const override { return snapshot; }
  asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext& context, CancelToken cancel) override {
    contexts.push_back(context);
    if (fail) co_return Error::Make(ErrorReason::kIo, "the session did not start");
    co_return co_await inner_->StartAsync(context, cancel);
  }
  bool fail = false;
  bool snapshot = true;
  std::optional<std::string> vendor;
  std::vector<RuntimeStartContext> contexts;

 private:
  std::shared_ptr<IHostedAgentRuntimeFactory> inner_;
};

// A reviewer in a snapshot of a borrowed checkout is registered with the
// bridge as an unattended agent that may read the snapshot's review context
// and relay its flow result; its start gets the capability URLs and its
// record the token its clean-up revokes. A launch that cannot register, or
// fails after it registered, holds no capability and leaves no snapshot.
TEST_F(LaunchPipelineTest, ASnapshotReviewerIsRegisteredWithTheBridgeAndAFailedLaunchHoldsNoCapability) {
  struct Case {
    std::string name;
    bool listening;
    bool start_fails;
    std::string failure;  // empty: the launch goes ahead
    size_t revoked;
  };
  const std::vector<Case> cases = {
      {"registered", true, false, "", 0},
      {"no bridge listening", false, false,
       "An unattended reviewer's capabilities require the local permission bridge.", 0},
      {"the start fails after the registration", true, true, "the session did not start", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    testing_support::GitSandbox sandbox;
    const fs::path source = sandbox.InitRepo("source");
    fs::create_directories(source / "src");
    worktrees_.config.paths.worktree_root = (root_ / "worktrees").string();
    // Claude Code in a snapshot reads the daemon's configuration root.
    config_.paths.config_root = ConfigRoot((root_ / "config").string());
    auto bridge = std::make_shared<RecordingReviewerBridge>();
    bridge->listening = c.listening;
    bridge_ = bridge;
    auto factory = std::make_shared<SnapshotReviewFactory>(ClaudeFactory());
    factory->fail = c.start_fails;
    Start({factory});
    LaunchAgentCommand command = Borrowed("agent-s");
    command.repo_path = source.string();
    command.borrow_cwd = (source / "src").string();
    std::shared_ptr<AgentInstance> agent;
    const CommandOutcome outcome = LaunchDirect(command, {}, &agent);
    const fs::path snapshots = root_ / "worktrees" / "borrowed-snapshots";
    EXPECT_EQ(bridge->grants.size(), c.listening ? 1u : 0u);
    EXPECT_EQ(bridge->revoked.size(), c.revoked);
    if (!c.failure.empty()) {
      EXPECT_EQ(outcome.kind, CommandOutcomeKind::kLaunchFailedCleaned);
      EXPECT_EQ(Reported(), std::vector<std::string>{c.failure});
      if (c.revoked > 0) EXPECT_EQ(bridge->revoked[0], "http://127.0.0.1:4100/reviewer-1");
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(snapshots, ec)) ADD_FAILURE() << "left " << entry.path();
      EXPECT_EQ(orchestrator_->Admission().Reservations(), 0);
      continue;
    }
    ASSERT_EQ(outcome.kind, CommandOutcomeKind::kLaunchExecuted) << ::testing::PrintToString(Reported());
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(agent->worktree && agent->worktree->review_context_generation);
    const BorrowedReviewContextGeneration& generation = *agent->worktree->review_context_generation;
    ASSERT_EQ(bridge->grants.size(), 1u);
    const ReviewerGrant& grant = bridge->grants[0];
    ASSERT_TRUE(grant.review_context);
    EXPECT_EQ(grant.review_context->id, generation.id);
    EXPECT_EQ(grant.review_context->storage_path, generation.storage_path);
    ASSERT_NE(generation.json_utf8, nullptr);
    EXPECT_FALSE(generation.json_utf8->empty());
    EXPECT_EQ(grant.review_context->json_utf8, *generation.json_utf8);
    EXPECT_TRUE(grant.allowlist_servers.empty()) << "only a Codex flow's reviewer has allow-listed servers";
    ASSERT_TRUE(grant.agent);
    EXPECT_EQ(grant.agent->agent_id, "agent-s");
    EXPECT_TRUE(grant.agent->unattended);
    EXPECT_FALSE(grant.agent->bridged_since_start);
    EXPECT_EQ(grant.agent->policy_snapshot, agent->policy_snapshot);
    EXPECT_EQ(grant.forwarder.get(), &*flow_server_);
    // The reviewer's use of its token is the agent's activity.
    ASSERT_NE(grant.activity, nullptr);
    ASSERT_NE(agent->activity_clock, nullptr);
    const int64_t before = agent->activity_clock->Snapshot().activity_seq;
    grant.activity->Advance();
    EXPECT_GT(agent->activity_clock->Snapshot().activity_seq, before);

    ASSERT_EQ(factory->contexts.size(), 1u);
    const RuntimeStartContext& context = factory->contexts[0];
    const std::string url = "http://127.0.0.1:4100/reviewer-1";
    EXPECT_TRUE(context.is_borrowed_snapshot);
    EXPECT_EQ(context.review_context_capability_url, url + "/review-context/workspace-mcp-configs");
    EXPECT_EQ(context.flow_result_capability_url, url);
    EXPECT_TRUE(context.requires_brokered_result_delivery);
    EXPECT_EQ(context.brindaval_path, "/opt/drav/bin/drav") << "the result channel's program";
    EXPECT_EQ(context.daemon_bridge_url, std::string(RecordingReviewerBridge::kOwn))
        << "only a Codex flow's hooks post under the reviewer's token";
    EXPECT_EQ(agent->reviewer_bridge_token, url);
    // Its input rounds refresh the snapshot from the directory it borrowed.
    EXPECT_EQ(agent->borrowed_snapshot_source, fs::canonical(source / "src").string());
  }
}

// A Codex review flow's reviewer posts its hooks under its own capability
// URL, with the allow-list resolved to the review servers' ids; a server
// that may not be approved unattended refuses the launch, naming it, before
// anything is registered.
TEST_F(LaunchPipelineTest, ACodexReviewFlowsHooksPostUnderItsOwnTokenWithTheResolvedAllowList) {
  struct Case {
    std::string name;
    std::vector<std::string> allowlist;
    std::optional<std::string> refusal;
    std::vector<std::string> resolved;
  };
  const std::vector<Case> cases = {
      {"review servers", {"drav-review", "drav-sessions", "drav-review"}, std::nullopt, {"drav-review", "drav-sessions"}},
      {"a server that starts flows", {"drav-review", "drav-flows"},
       "Review-flow reviewer MCP allowlist contains a server that is not auto-approvable: 'drav-flows'.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto bridge = std::make_shared<RecordingReviewerBridge>();
    bridge_ = bridge;
    auto factory = std::make_shared<SnapshotReviewFactory>(ClaudeFactory());
    factory->vendor = "codex";
    factory->snapshot = false;
    // The start is only looked at.
    factory->fail = true;
    Start({factory});
    LaunchAgentCommand command = Borrowed("agent-c");
    command.vendor = "codex";
    command.kind = LaunchKind::kReviewFlow;
    command.mcp_allowlist = c.allowlist;
    const CommandOutcome outcome = LaunchDirect(command);
    if (c.refusal) {
      EXPECT_EQ(outcome.kind, CommandOutcomeKind::kLaunchRejected);
      EXPECT_EQ(outcome.reject_reason, CommandRejectedReason::kSemantic);
      EXPECT_EQ(Reported(), std::vector<std::string>{*c.refusal});
      EXPECT_TRUE(bridge->grants.empty());
      EXPECT_TRUE(factory->contexts.empty());
      continue;
    }
    ASSERT_EQ(factory->contexts.size(), 1u) << ::testing::PrintToString(Reported());
    const RuntimeStartContext& context = factory->contexts[0];
    const std::string url = "http://127.0.0.1:4100/reviewer-1";
    EXPECT_EQ(context.daemon_bridge_url, url);
    EXPECT_EQ(context.mcp_allowlist, c.resolved);
    EXPECT_EQ(context.flow_result_capability_url, std::nullopt) << "its result reaches the server itself";
    EXPECT_FALSE(context.requires_brokered_result_delivery);
    ASSERT_EQ(bridge->grants.size(), 1u);
    EXPECT_EQ(bridge->grants[0].allowlist_servers, c.resolved);
    EXPECT_EQ(bridge->grants[0].forwarder, nullptr);
    EXPECT_EQ(bridge->grants[0].review_context, std::nullopt);
    // The start failed: the token went with the launch.
    EXPECT_EQ(bridge->revoked, std::vector<std::string>{url});
  }
}

// A fresh launch that is cancelled tells the server "launch_cancelled"; a
// resume that is cancelled ends silently (its attempt answers for it).
TEST_F(LaunchPipelineTest, ACancelledLaunchReportsLaunchCancelledButACancelledResumeSendsNothing) {
  Start();
  struct Case {
    const char* id;
    bool resuming;
    std::vector<std::string> reported;
  };
  for (const Case& c : {Case{"agent-4", false, {"launch_cancelled"}}, Case{"resumed-4", true, {}}}) {
    SCOPED_TRACE(c.id);
    hub_->launch_failed.clear();
    CancelSource cancel;
    cancel.Cancel();
    ResumeLaunch resume = BorrowedResume(c.id, cancel.Token());
    const CommandOutcome outcome =
        LaunchDirect(Borrowed(c.id), cancel.Token(), nullptr, c.resuming ? &resume : nullptr);
    EXPECT_EQ(outcome.kind, CommandOutcomeKind::kLaunchFailedCleaned);
    EXPECT_EQ(Reported(), c.reported);
    EXPECT_EQ(orchestrator_->Table().Find(c.id), nullptr);
    EXPECT_EQ(orchestrator_->Admission().Reservations(), 0);
  }
}

// Each launch runs a real `sh` child. A stoppable one ends when it is
// terminated; an unstoppable one stays up through every stop the daemon
// tries (as a process stuck where no signal reaches it would).
class ShChildFactory final : public IHostedAgentRuntimeFactory {
 public:
  ShChildFactory(asio::any_io_executor executor, const Clock& clock) : executor_(std::move(executor)), clock_(clock) {}
  std::string Vendor() const override { return "claude"; }
  bool IsAvailable() const override { return true; }
  std::string CliPath() const override { return "/bin/sh"; }
  bool SupportsUnattended() const override { return true; }
  bool SupportsRestartResume() const override { return true; }
  asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext&, CancelToken) override {
    auto child = ManagedChildProcess::Start(executor_,
                                            SpawnRequest{.file_name = "/bin/sh",
                                                         .args = {"-c", "while read l; do :; done"},
                                                         .environment = ChildEnvironment({}),
                                                         .working_directory = {},
                                                         .pipe_stdin = true},
                                            clock_, nullptr);
    if (!child) co_return child.error();
    const Shared<orchestrator_testing::ShChildRuntime> made = MakeShared<orchestrator_testing::ShChildRuntime>(
        executor_, std::move(*child), orchestrator_testing::ShChildRuntime::Behaviour{.survives_teardown = !stoppable});
    runtime = made;
    co_return HostedRuntimeStart{.roles = made};
  }

  bool stoppable = true;
  std::shared_ptr<orchestrator_testing::ShChildRuntime> runtime;

 private:
  asio::any_io_executor executor_;
  const Clock& clock_;
};

// The daemon's own ownership test, except that once `lost` holds every
// process counts as another's (its pid taken by someone else).
class LosableOwnership final : public IProcessOwnership {
 public:
  bool StillOurs(int32_t pid, const std::string& identity) const override {
    return !(lost && lost()) && real_.StillOurs(pid, identity);
  }
  std::function<bool()> lost;

 private:
  StartTokenOwnership real_;
};

// A resumed agent whose registration the server refuses is not kept: its
// refusal is left on the resume, nothing is reported, and the agent is
// cleaned up. A process that outlives the stop is named as the survivor
// while it is still ours; one that is no longer ours is not.
TEST_F(LaunchPipelineTest, AResumeWhoseRegistrationIsRefusedEndsAndNamesAProcessThatOutlivesIt) {
  auto ownership = std::make_shared<LosableOwnership>();
  termination_ = std::make_shared<const ResumeTermination>(*ownership, Logger("termination"));
  auto factory = std::make_shared<ShChildFactory>(io_.get_executor(), clock_);
  Start({factory});
  registration_hub_.answer = AgentRegisteredResponse{.registered = false, .refused_reason = "agent_unknown"};
  struct Case {
    const char* id;
    bool stoppable;
    bool lost_with_cleanup;
    bool survivor;
  };
  for (const Case& c : {Case{"stops", true, false, false}, Case{"outlives", false, false, true},
                        Case{"taken", false, true, false}}) {
    SCOPED_TRACE(c.id);
    factory->stoppable = c.stoppable;
    ownership->lost = [this, &c] { return c.lost_with_cleanup && orchestrator_->Table().Find(c.id) == nullptr; };
    const CancelSource attempt;
    ResumeLaunch resume = BorrowedResume(c.id, attempt.Token());
    resume.keeps_nothing = true;
    const CommandOutcome outcome = LaunchDirect(Borrowed(c.id), attempt.Token(), nullptr, &resume);
    ASSERT_NE(factory->runtime, nullptr);
    const std::shared_ptr<orchestrator_testing::ShChildRuntime> runtime = std::move(factory->runtime);
    EXPECT_EQ(outcome.kind, CommandOutcomeKind::kLaunchFailedCleaned);
    EXPECT_EQ(resume.refused_registration, std::optional<std::string>("agent_unknown"));
    EXPECT_TRUE(hub_->launch_failed.empty()) << ::testing::PrintToString(Reported());
    EXPECT_EQ(orchestrator_->Table().Find(c.id), nullptr) << "the agent was cleaned up";
    EXPECT_TRUE(run_starts_.starts.empty());
    EXPECT_EQ(runtime->HasExited(), c.stoppable);
    EXPECT_EQ(runtime->terminate_graces,
              std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(ResumeTermination::kTerminateGrace)});
    if (c.survivor) {
      ASSERT_TRUE(resume.survivor.has_value());
      EXPECT_EQ(resume.survivor->pid, runtime->Pid());
      EXPECT_EQ(resume.survivor->start_token, ProcessStartToken::ForPid(runtime->Pid()));
    } else {
      EXPECT_EQ(resume.survivor, std::nullopt);
    }
  }
}

// A session resumed in place whose agent the server will not register,
// and whose process outlives every stop: the person's session stays up and
// keeps the server's lease on it until it exits; the failure is not
// reported (the process is still running).
TEST_F(LaunchPipelineTest, AnInPlaceResumeWhoseProcessOutlivesARefusedRegistrationKeepsTheLeaseUntilItExits) {
  auto factory = std::make_shared<ShChildFactory>(io_.get_executor(), clock_);
  factory->stoppable = false;
  Start({factory});
  registration_hub_.answer = AgentRegisteredResponse{.registered = false, .refused_reason = "agent_unknown"};
  const fs::path claude_home = root_ / "claude-home";
  fs::create_directories(claude_home);

  // The in-place launch and the parts it is made of.
  testing_support::ScriptedLeaseHub lease_hub(clock_);
  testing_support::NoHostedSessions hosted;
  testing_support::NoTakeoverServer server;
  const CancelSource stop;
  HandoffOutcomeStore outcomes(root_.string(), clock_, Logger("outcomes"));
  HandoffTakeovers leases(
      io_.get_executor(),
      HandoffTakeoverParts{.hub = lease_hub, .outcomes = outcomes, .hosted = hosted, .server = server, .clock = clock_},
      stop.Token(), Logger("leases"));
  auto probe = std::make_shared<const InPlaceResumeProbe>(
      InPlaceResumeParts{.factories = {factory},
                         .hosted = hosted,
                         .borrow = *borrow_,
                         .harnesses = Harnesses(),
                         .account_homes = {{"claude", claude_home.string()}}},
      Logger("probe"));
  InPlaceLaunch in_place(InPlaceLaunchParts{.probe = *probe,
                                            .borrow = *borrow_,
                                            .hub = *hub_,
                                            .leases = leases,
                                            .termination = *termination_,
                                            .pipeline = *pipeline_,
                                            .resume_ledger = *orchestrator_->Parts().resume_ledger},
                         clock_, SourceLeaseSettings{}, BootResumeSettings{}.readiness, Logger("in-place"));
  const InPlaceHost host{.executor = orchestrator_->Executor(),
                         .shutdown = orchestrator_->ShutdownToken(),
                         .table = orchestrator_->Table(),
                         .run_end = orchestrator_->RunEnd()};

  LaunchAgentCommand command;
  command.agent_id = "in-place-1";
  command.vendor = "claude";
  command.prompt = "carry on";
  command.repo_path = (repo_ / "src").string();
  command.resume_in_place = ResumeInPlaceLaunch{.source_session_id = "11111111-1111-1111-1111-111111111111",
                                                .directory = (repo_ / "src").string(),
                                                .reservation_token = "lease-9",
                                                .config_dir = claude_home.string()};
  const std::optional<std::string> directory = in_place.AuthorizeDirectory(command);
  ASSERT_TRUE(directory);
  std::unique_ptr<SourceLeaseKeeper> keeper = in_place.KeepSourceLease(command, host);
  ASSERT_NE(keeper, nullptr);
  std::optional<Result<CommandOutcome>> outcome;
  LaunchHold hold(std::make_shared<std::atomic<int32_t>>(0));
  Post([](InPlaceLaunch& in_place, const InPlaceHost& host, LaunchAgentCommand command, std::string directory,
          SourceLeaseKeeper& keeper, LaunchHold& hold,
          std::optional<Result<CommandOutcome>>& outcome) -> asio::awaitable<void> {
    outcome.emplace(co_await in_place.LaunchAsync(host, std::move(command), std::move(directory), keeper,
                                                  LaunchConsentDecision{.allowed = true}, hold, CancelToken(),
                                                  nullptr));
  }(in_place, host, command, *directory, *keeper, hold, outcome));
  ASSERT_TRUE(DriveAdvancing([&] { return outcome.has_value(); }));
  ASSERT_TRUE(*outcome);
  EXPECT_EQ((*outcome)->kind, CommandOutcomeKind::kLaunchFailedCleaned);
  EXPECT_TRUE(log_.Contains("In-place resume: agent in-place-1 failed but could not be confirmed stopped; left running"));
  EXPECT_TRUE(hub_->launch_failed.empty()) << ::testing::PrintToString(Reported());
  EXPECT_EQ(orchestrator_->Table().Find("in-place-1"), nullptr);

  // The launch is over, but the lease stays with the process while it runs.
  ASSERT_NE(factory->runtime, nullptr);
  const pid_t pid = factory->runtime->Pid();
  bool disposed = false;
  Post([](SourceLeaseKeeper& keeper, bool& disposed) -> asio::awaitable<void> {
    co_await keeper.DisposeAsync();
    disposed = true;
  }(*keeper, disposed));
  ASSERT_TRUE(Drive([&] { return disposed; }));
  const Clock::SteadyTime kept_from = clock_.SteadyNow();
  ASSERT_TRUE(DriveAdvancing([&] { return clock_.SteadyNow() - kept_from >= 30s; }));
  EXPECT_TRUE(lease_hub.ended.empty());
  EXPECT_EQ(::kill(pid, 0), 0) << "the process still runs";
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  EXPECT_TRUE(DriveAdvancing([&] { return !lease_hub.ended.empty(); }));
  EXPECT_EQ(lease_hub.ended, std::vector<std::string>{"lease-9"});
  stop.Cancel();
  io_.poll();
}

// A resume attempt given up on while its agent started (the attempt only
// flagged, not yet cancelled): the agent it started is never published, its
// process is ended and nobody is told; an attempt still wanted publishes,
// its participant's clock going on from the entry's.
TEST_F(LaunchPipelineTest, AResumeWithdrawnWhileItStartedIsNotPublishedAndItsProcessEnds) {
  const std::shared_ptr<AgentResumeLedger> entries = UseResumeLedger();
  // Claude Code in a daemon-owned worktree reads the daemon's configuration
  // root.
  config_.paths.config_root = ConfigRoot((root_ / "config").string());
  Start();
  // Wherever the agent worked, as the resume run hands its relaunch over.
  struct Case {
    const char* id;
    WorkLocation work;
    bool withdrawn;
  };
  const Case cases[] = {
      {"borrowed-1", WorkLocation::kBorrowedCwd, true},   {"borrowed-2", WorkLocation::kBorrowedCwd, false},
      {"owned-1", WorkLocation::kOwnedWorktree, true},    {"owned-2", WorkLocation::kOwnedWorktree, false},
      {"in-place-1", WorkLocation::kInPlace, true},       {"in-place-2", WorkLocation::kInPlace, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const CancelSource attempt;
    ResumeLedgerEntry entry;
    entry.agent_id = c.id;
    ASSERT_TRUE(entries->BeginResuming(entry));
    const std::optional<uint64_t> serial = entries->StartAttempt(c.id, attempt);
    ASSERT_TRUE(serial);
    if (c.withdrawn) ASSERT_TRUE(entries->WithdrawAttempt(c.id, false).has_value());
    entry.vendor = "claude";
    entry.launch = ResumeLaunchDescriptor{.prompt = "fix the tests",
                                          .repo_path = repo_.string(),
                                          .worktree_path = fs::canonical(repo_ / "src").string(),
                                          .work = c.work,
                                          .worktree_is_standalone = false};
    // A participant's clock goes on from where its last daemon left it.
    entry.participant = ParticipantResume{.kind = LaunchKind::kReviewFlow, .activity_seq = 41, .age_ms = 5000};
    ResumeLaunch resume = ResumeLaunchOf(entry, entry, attempt.Token());
    // The command names no borrowing: the resume launch says where it runs.
    LaunchAgentCommand command = Borrowed(c.id);
    command.borrowed = false;
    command.borrow_cwd.reset();
    const size_t reported = hub_->launch_failed.size();
    std::shared_ptr<AgentInstance> published;
    const CommandOutcome outcome = LaunchDirect(std::move(command), attempt.Token(), &published, &resume);
    // The vendor program it started.
    pid_t pid = 0;
    for (const std::string& text : log_.Texts()) {
      const std::string spawned = std::string("Agent ") + c.id + " spawned (PID=";
      if (text.starts_with(spawned)) pid = static_cast<pid_t>(std::stol(text.substr(spawned.size())));
    }
    ASSERT_GT(pid, 0);
    if (c.withdrawn) {
      EXPECT_EQ(outcome.kind, CommandOutcomeKind::kLaunchFailedCleaned);
      EXPECT_EQ(published, nullptr);
      EXPECT_EQ(resume.agent, nullptr);
      EXPECT_EQ(orchestrator_->Table().Find(c.id), nullptr);
      EXPECT_EQ(hub_->launch_failed.size(), reported);
      EXPECT_FALSE(log_.Contains(std::string("Error terminating a withdrawn resume for agent ") + c.id));
      // Its program is ended (and reaped), and left no pid record.
      EXPECT_TRUE(DriveAdvancing([pid] { return ::kill(pid, 0) != 0; }));
      EXPECT_FALSE(recovery_->Records().Find(c.id).has_value());
    } else {
      EXPECT_EQ(outcome.kind, CommandOutcomeKind::kLaunchExecuted);
      ASSERT_NE(published, nullptr);
      EXPECT_EQ(orchestrator_->Table().Find(c.id), published);
      EXPECT_EQ(resume.agent, published);
      ASSERT_NE(published->activity_clock, nullptr);
      EXPECT_GE(published->activity_clock->ActivitySeq(), 42);
      EXPECT_GE(published->activity_clock->Snapshot().age_ms, 5000);
    }
    EXPECT_EQ(orchestrator_->Admission().Reservations(), 0);
    entries->EndAttempt(c.id, *serial);
  }
}

// A private agent brought back stays its owner's alone: it is published
// private, and a refusal of its relaunch is not reported to the server.
TEST_F(LaunchPipelineTest, AResumedPrivateAgentStaysPrivate) {
  UseResumeLedger();
  Start();
  struct Case {
    const char* id;
    bool is_private;
    // The repository it worked on is gone.
    bool refused;
  };
  const Case cases[] = {
      {"private-1", true, false}, {"shared-1", false, false}, {"private-2", true, true}, {"shared-2", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const CancelSource attempt;
    ResumeLedgerEntry entry;
    entry.agent_id = c.id;
    entry.vendor = "claude";
    const std::string repo = c.refused ? (root_ / "gone").string() : repo_.string();
    entry.launch = ResumeLaunchDescriptor{.prompt = "fix the tests",
                                          .repo_path = repo,
                                          .worktree_path = fs::canonical(repo_ / "src").string(),
                                          .work = WorkLocation::kBorrowedCwd,
                                          .is_private = c.is_private};
    ResumeLaunch resume = ResumeLaunchOf(entry, entry, attempt.Token());
    LaunchAgentCommand command = Borrowed(c.id);
    command.borrowed = false;
    command.borrow_cwd.reset();
    command.repo_path = repo;
    const size_t reported = hub_->launch_failed.size();
    std::shared_ptr<AgentInstance> published;
    const CommandOutcome outcome = LaunchDirect(std::move(command), attempt.Token(), &published, &resume);
    if (c.refused) {
      EXPECT_EQ(outcome.kind, CommandOutcomeKind::kLaunchRejected);
      EXPECT_EQ(hub_->launch_failed.size(), reported + (c.is_private ? 0 : 1));
      continue;
    }
    EXPECT_EQ(outcome.kind, CommandOutcomeKind::kLaunchExecuted);
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(published->is_private, c.is_private);
    EXPECT_EQ(published->IsServerSilent(), c.is_private);
  }
}


// A resumed agent comes back on the account its entry recorded: when that
// account is refused, nothing starts and the resume learns why; a launch
// that is no resume picks its account as asked.
TEST_F(LaunchPipelineTest, AResumeComesBackOnItsRecordedAccountOrLearnsWhyNot) {
  class Accounts final : public IAccountChooser {
   public:
    std::optional<std::string> ConfigDirectoryFor(std::string_view) const override { return "/cfg/claude"; }
    AccountResolutionOutcome Resolve(std::string_view, const std::optional<std::string>& id,
                                     const std::string&) const override {
      asked.push_back("launch " + id.value_or("-"));
      return {ResolvedAccount{.directory = "/cfg/claude", .account_id = id}, std::nullopt};
    }
    AccountResolutionOutcome ResolveForResume(std::string_view, const std::optional<std::string>& directory,
                                              const std::optional<std::string>& id,
                                              const std::string&) const override {
      asked.push_back("resume " + id.value_or("-") + " " + directory.value_or("-"));
      if (id == "gone") return {std::nullopt, "account_unavailable: no Claude account gone"};
      return {ResolvedAccount{.directory = directory.value_or("/cfg/claude"), .account_id = id}, std::nullopt};
    }
    mutable std::vector<std::string> asked;
  } accounts;
  accounts_ = &accounts;
  UseResumeLedger();
  Start();
  struct Case {
    const char* id;
    // The account the resumed agent ran on (none: no resume).
    std::optional<std::string> recorded;
    std::string asked;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"fresh", std::nullopt, "launch -", std::nullopt},
      {"kept", "work", "resume work /acct/work", std::nullopt},
      {"gone", "gone", "resume gone /acct/gone", "account_unavailable: no Claude account gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const CancelSource attempt;
    ResumeLaunch resume = BorrowedResume(c.id, attempt.Token());
    if (c.recorded) {
      resume.entry.launch->account_id = c.recorded;
      resume.entry.launch->account_directory = "/acct/" + *c.recorded;
    }
    const size_t reported = hub_->launch_failed.size();
    std::shared_ptr<AgentInstance> published;
    const CommandOutcome outcome =
        LaunchDirect(Borrowed(c.id), attempt.Token(), &published, c.recorded ? &resume : nullptr);
    ASSERT_FALSE(accounts.asked.empty());
    EXPECT_EQ(accounts.asked.back(), c.asked);
    EXPECT_EQ(resume.account_refusal, c.refusal);
    if (!c.refusal) {
      EXPECT_EQ(outcome.kind, CommandOutcomeKind::kLaunchExecuted);
      EXPECT_NE(published, nullptr);
      continue;
    }
    EXPECT_EQ(outcome.kind, CommandOutcomeKind::kLaunchFailedCleaned);
    EXPECT_EQ(published, nullptr);
    EXPECT_EQ(hub_->launch_failed.size(), reported + 1);
  }
}

}  // namespace
}  // namespace drav
