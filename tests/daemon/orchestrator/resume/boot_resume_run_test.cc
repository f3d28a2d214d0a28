// The boot resume run over the orchestrator: the recovery window of flow
// participants after a restart (a participant still being resumed 90 s
// after the ledger was loaded is given up on, its held input reported
// dropped and the server told), and the withdrawal of entries still being
// resumed.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/event.h"
#include "daemon/config/daemon_config.h"
#include "daemon/orchestrator/agent_traces.h"
#include "daemon/orchestrator/handoff/handoff_takeovers.h"
#include "daemon/orchestrator/handoff/source_lease_keeper.h"
#include "daemon/orchestrator/handoff_outcome_store.h"
#include "daemon/orchestrator/resume/boot_resume.h"
#include "daemon/orchestrator/resume/continuation_takeovers.h"
#include "daemon/orchestrator/resume/in_place_resume_probe.h"
#include "daemon/orchestrator/resume_commands.h"
#include "daemon/worktrees/borrow_authorizer.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/support/handoff_lease_doubles.h"
#include "tests/support/harness_registry_fixture.h"

namespace drav {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orchestrator_testing::FixedReviewerCertificationFacts;
using orchestrator_testing::ShPipeline;
using testing_support::NoHostedSessions;
using testing_support::NoTakeoverServer;

constexpr char kParticipant[] = "reviewer-1";
constexpr char kDispatch[] = "5f0c6a52-3b8e-4d2a-9c11-2a7d5e9b0c41";

// The test pipeline's vendor, resumable as a reviewer.
class ReviewerFactory final : public IHostedAgentRuntimeFactory {
 public:
  std::string Vendor() const override { return "test"; }
  bool IsAvailable() const override { return true; }
  std::string CliPath() const override { return {}; }
  bool SupportsUnattended() const override { return false; }
  bool SupportsRestartResume() const override { return true; }
  bool SupportsReviewerRestartResume(std::string_view, WorkLocation) const override { return true; }
  asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext&, CancelToken) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "started through the test pipeline");
  }
};

// Accounts of which only "gone" was removed since the agents ran.
class RemovedAccount final : public IAccountChooser {
 public:
  std::optional<std::string> ConfigDirectoryFor(std::string_view) const override { return "/cfg"; }
  AccountResolutionOutcome Resolve(std::string_view, const std::optional<std::string>& id,
                                   const std::string&) const override {
    return {ResolvedAccount{.directory = "/cfg", .account_id = id}, std::nullopt};
  }
  AccountResolutionOutcome ResolveForResume(std::string_view, const std::optional<std::string>&,
                                            const std::optional<std::string>& id, const std::string&) const override {
    if (id == "gone") return {std::nullopt, "account_unavailable: no test account gone"};
    return {ResolvedAccount{.directory = "/cfg", .account_id = id}, std::nullopt};
  }
};

// Where the agents' attachments go, under the scratch directory; the owned
// worktrees removed, by agent id.
class RecordingTraces final : public IAgentTraces {
 public:
  explicit RecordingTraces(fs::path root) : root_(std::move(root)) {}
  std::optional<std::string> AttachmentDirectory(const std::string& agent_id) override {
    return (root_ / "attachments" / agent_id).string();
  }
  void RevokeReviewerToken(const std::string&) override {}
  void WithdrawPrompts(const std::string&) override {}
  bool HasResumeEntry(const std::string&) override { return false; }
  void DeleteResumeEntry(const std::string&) override {}
  asio::awaitable<Result<std::optional<bool>>> RemoveWorktreeAsync(std::shared_ptr<const WorktreeInfo> worktree,
                                                                  std::string agent_id) override {
    removed_worktrees.push_back(agent_id + " " + worktree->path);
    co_return std::optional<bool>(true);
  }
  std::vector<std::string> removed_worktrees;

 private:
  fs::path root_;
};

// A boot resume over the orchestrator fixture: the test pipeline's `sh`
// children, the ledger under the scratch directory, and a previous daemon
// "instance-0" that left a participant marked for resume.
class BootResumeRunTest : public orchestrator_testing::OrchestratorFixture {
 protected:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    pipeline_ = std::make_unique<ShPipeline>(io_.get_executor(), clock_);
    AgentOrchestratorOptions options = BaseOptions();
    Shared<RecordingTraces> traces = MakeShared<RecordingTraces>(root_);
    traces_ = traces;
    parts_->traces = traces;
    ledger_ = std::make_shared<ResumeLedger>(
        ResumeLedgerStore((root_ / "resume").string(), clock_, SystemAtomicWriteCalls()),
        ResumeLedgerStore((root_ / "participants").string(), clock_, SystemAtomicWriteCalls()), Logger("ledger"));
    Shared<AgentResumeLedger> entries = MakeShared<AgentResumeLedger>(
        ledger_, clock_, LedgerWriter{.daemon_id = "d", .instance_id = "instance-1", .run_epoch = "epoch-1"},
        Logger("entries"));
    entries_ = entries;
    // The orchestrator keeps the same ledger the resume runs over.
    parts_->resume_ledger = entries;
    StartOrchestrator(std::move(options));
    pipeline_->orchestrator = orchestrator_.get();
    worktree_ = root_ / "worktree";
    fs::create_directories(worktree_);
    outcomes_.emplace(root_.string(), clock_, Logger("outcomes"));
    leases_.emplace(io_.get_executor(),
                    HandoffTakeoverParts{
                        .hub = lease_hub_, .outcomes = *outcomes_, .hosted = hosted_, .server = server_, .clock = clock_},
                    stop_.Token(), Logger("leases"));
    continuations_.emplace(io_.get_executor(), server_, clock_, stop_.Token(), Logger("continuations"));
    borrow_.emplace(config_);
    probe_.emplace(InPlaceResumeParts{.factories = {factory_},
                                      .hosted = hosted_,
                                      .borrow = *borrow_,
                                      .harnesses = testing_support::TestHarnessRegistry(),
                                      .account_homes = {}},
                   Logger("probe"));
  }

  void TearDown() override {
    if (run_) run_->Cancel();
    stop_.Cancel();
    if (resume_) Drive([this] { return boot_done_; });
    OrchestratorFixture::TearDown();
  }

  bool PumpsEnded() override { return !pipeline_ || pipeline_->pumps == 0; }

  void MakeResume(std::chrono::seconds readiness, int32_t concurrency = 2) {
    resume_ = std::make_unique<BootResume>(
        BootResumeParts{.orchestrator = orchestrator_->ResumeParts(),
                        .pipeline = *pipeline_,
                        .hub = *hub_,
                        .fence = *fence_,
                        .reaper = Recovery().Reaper(),
                        .ledger = *ledger_,
                        .entries = *entries_,
                        .factories = {factory_},
                        .consent = consent_,
                        .leases = *leases_,
                        .termination = termination_,
                        .server = server_,
                        .continuations = *continuations_,
                        .connection = connection_,
                        .in_place = *probe_,
                        .borrow = *borrow_,
                        .accounts = accounts_},
        clock_,
        BootResumeSettings{.concurrency = concurrency, .readiness = readiness, .prior_instance_id = "instance-0"},
        Logger("resume"));
  }

  // The participant the previous daemon marked at its shutdown, `marked_ago`
  // before now, in a worktree of its own with an attachment fetched.
  void WriteParticipantEntry(const std::string& agent_id = kParticipant, std::chrono::seconds marked_ago = 0s) {
    fs::create_directories(Attachments(agent_id));
    std::ofstream(Attachments(agent_id) / "notes.txt") << "notes";
    ResumeLedgerEntry entry = MarkedEntry(agent_id, WorkLocation::kOwnedWorktree, worktree_, marked_ago);
    entry.session_id = "11111111-1111-1111-1111-111111111111";
    entry.vendor_session = "vendor-session-1";
    entry.predecessor_instance_id = "instance-0";
    entry.launch->prompt = "review it";
    entry.launch->worktree_branch = "brindaval/worktree";
    entry.participant = ParticipantResume{.kind = LaunchKind::kReviewFlow, .last_round_input = "round 3"};
    ASSERT_TRUE(ledger_->Participants().Write(entry));
  }

  // An agent the previous daemon marked for resume `marked_ago` before now,
  // working in `directory`.
  ResumeLedgerEntry MarkedEntry(const std::string& agent_id, WorkLocation work, const fs::path& directory,
                                std::chrono::seconds marked_ago = 0s) const {
    const auto now = json::DateTimeOffset::FromSystemTime(clock_.UtcNow() - marked_ago);
    ResumeLedgerEntry entry;
    entry.schema_version = 1;
    entry.agent_id = agent_id;
    entry.vendor = "test";
    entry.state = ResumeState::kResuming;
    entry.resuming_at = now;
    entry.created_at = now;
    entry.updated_at = now;
    entry.daemon_instance_id = "instance-0";
    entry.launch = ResumeLaunchDescriptor{.prompt = "fix it",
                                          .repo_path = directory.string(),
                                          .worktree_path = directory.string(),
                                          .work = work,
                                          .worktree_is_standalone = false};
    return entry;
  }

  // One boot resume over the `count` entries written, run to its end.
  void RunBootResume(
      size_t count, const std::function<bool()>& may_advance = [] { return true; }) {
    MakeResume(1s);
    ASSERT_TRUE(resume_->SortResumeLedger());
    ASSERT_EQ(resume_->ToResume().size(), count);
    run_.emplace();
    StartBootRun();
    ASSERT_TRUE(DriveAdvancing([this] { return boot_done_; }, 1s, may_advance));
  }

  // Whether every child started with a script of the test's has exited: the
  // readiness of a child that exits on its own is decided by its exit, not by
  // how long a loaded machine takes to run it.
  bool EveryScriptedChildExited() const {
    return std::all_of(pipeline_->runtimes.begin(), pipeline_->runtimes.end(), [this](const auto& entry) {
      return !pipeline_->scripts.contains(entry.first) || entry.second->HasExited();
    });
  }

  bool EntryStored(const std::string& agent_id = kParticipant) const {
    return fs::exists(ledger_->Participants().EntryPath(agent_id));
  }

  fs::path Attachments(const std::string& agent_id) const { return root_ / "attachments" / agent_id; }
  // Whether the agent's worktree and attachments were removed.
  bool ResourcesRemoved(const std::string& agent_id) const {
    const std::string worktree = agent_id + " " + worktree_.string();
    return !fs::exists(Attachments(agent_id)) &&
           std::count(traces_->removed_worktrees.begin(), traces_->removed_worktrees.end(), worktree) == 1;
  }

  bool Withdraw(const std::string& agent_id) {
    bool withdrawn = false;
    Run([](BootResume* resume, std::string id, bool* out) -> asio::awaitable<void> {
      *out = co_await resume->WithdrawPendingAsync(std::move(id));
    }(resume_.get(), agent_id, &withdrawn));
    return withdrawn;
  }

  // The server's stop (the sequenced one's body).
  void ServerStop(const std::string& agent_id) {
    Run([](AgentOrchestrator* orchestrator, std::string id) -> asio::awaitable<void> {
      co_await orchestrator->RunEnd().HandleStopAgent(std::move(id));
    }(orchestrator_.get(), agent_id));
  }

  static SendInputCommand Input(const std::string& agent_id) {
    return SendInputCommand{.agent_id = agent_id,
                            .text = "round 4",
                            .attachment_ids = std::nullopt,
                            .dispatch_id = json::Guid::Parse(kDispatch)};
  }

  void StartBootRun() {
    Post(
        [](BootResume* resume, CancelToken token, bool* done) -> asio::awaitable<void> {
          co_await resume->ResumeOnBootAsync(token);
          *done = true;
        }(resume_.get(), run_->Token(), &boot_done_),
        "boot resume");
  }

  std::unique_ptr<ShPipeline> pipeline_;
  std::shared_ptr<RecordingTraces> traces_;
  fs::path worktree_;
  std::shared_ptr<ResumeLedger> ledger_;
  std::shared_ptr<AgentResumeLedger> entries_;
  std::shared_ptr<ReviewerFactory> factory_ = std::make_shared<ReviewerFactory>();
  testing_support::ScriptedLeaseHub lease_hub_{clock_};
  NoHostedSessions hosted_;
  NoTakeoverServer server_;
  StartTokenOwnership ownership_;
  ResumeTermination termination_{ownership_, Logger("termination")};
  FixedReviewerCertificationFacts connection_;
  DaemonConfig config_;
  RemovedAccount accounts_;
  // The takeovers' shutdown, and that of each boot run.
  CancelSource stop_;
  std::optional<CancelSource> run_;
  std::optional<HandoffOutcomeStore> outcomes_;
  std::optional<HandoffTakeovers> leases_;
  std::optional<ContinuationTakeovers> continuations_;
  std::optional<BorrowAuthorizer> borrow_;
  std::optional<InPlaceResumeProbe> probe_;
  std::unique_ptr<BootResume> resume_;
  bool boot_done_ = false;
  // Never set: a launch held by it waits until its attempt is cancelled
  // (which may be only at the end of the test).
  Event gate_{io_.get_executor()};
};

TEST_F(BootResumeRunTest, AParticipantNotBackByTheDeadlineIsGivenUpOn) {
  struct Case {
    const char* name;
    // Whether the relaunch publishes the agent (which then sits in its
    // readiness window past the deadline) or never gets that far.
    bool comes_back;
  };
  const Case cases[] = {{"never comes back", false}, {"back but not yet ready", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (resume_) {
      // The previous case's run and agent end before the next starts.
      run_->Cancel();
      ASSERT_TRUE(Drive([this] { return boot_done_ && pipeline_->pumps == 0; }));
      boot_done_ = false;
      hub_->shutdown_reports.clear();
      hub_->input_answers.clear();
    }
    pipeline_->gate = c.comes_back ? nullptr : &gate_;
    WriteParticipantEntry();
    MakeResume(c.comes_back ? 120s : 10s);
    ASSERT_TRUE(resume_->SortResumeLedger());
    ASSERT_EQ(resume_->ToResume().size(), 1u);
    const auto loaded = clock_.SteadyNow();
    const size_t launched = pipeline_->launches.size();
    run_.emplace();
    StartBootRun();
    ASSERT_TRUE(Drive([&] { return pipeline_->launches.size() == launched + 1; }));
    if (c.comes_back) ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find(kParticipant) != nullptr; }));

    // Input the server sends meanwhile: held while the participant is away,
    // delivered to it once it is back.
    EXPECT_EQ(entries_->TryHoldInput(Input(kParticipant)), c.comes_back ? ResumeHold::kNotHeld : ResumeHold::kHeld);

    // Just before the deadline the participant is still awaited.
    ASSERT_TRUE(DriveAdvancing([&] { return clock_.SteadyNow() - loaded >= 89s; }));
    io_.poll();
    EXPECT_TRUE(hub_->shutdown_reports.empty());
    EXPECT_TRUE(resume_->IsResuming(kParticipant));
    EXPECT_TRUE(EntryStored());

    ASSERT_TRUE(DriveAdvancing([&] { return !hub_->shutdown_reports.empty(); }));
    EXPECT_GE(clock_.SteadyNow() - loaded, ParticipantRecovery::kRecoveryDeadline);
    ASSERT_EQ(hub_->shutdown_reports.size(), 1u);
    const ShutdownReport& report = hub_->shutdown_reports[0];
    EXPECT_EQ(report.agent_id, kParticipant);
    EXPECT_EQ(report.session_id, "11111111-1111-1111-1111-111111111111");
    EXPECT_EQ(report.status, "Failed");
    EXPECT_EQ(report.reason, "resume_failed:recovery_deadline");
    EXPECT_EQ(report.exit_code, std::nullopt);
    EXPECT_FALSE(resume_->IsResuming(kParticipant));
    EXPECT_FALSE(EntryStored());
    if (c.comes_back) {
      // The late agent is stopped, not kept.
      EXPECT_TRUE(DriveAdvancing([&] { return orchestrator_->Table().Find(kParticipant) == nullptr; }));
    } else {
      EXPECT_EQ(hub_->input_answers,
                std::vector<std::string>{std::string("reject ") + kParticipant + " " + kDispatch + " unknown_agent"});
    }
    // Reported once, whatever the attempt does afterwards.
    io_.poll();
    EXPECT_EQ(hub_->shutdown_reports.size(), 1u);
  }
}

// Who gives up on an entry being resumed: the person's stop (which answers
// whether it withdrew one) or the server's.
enum class StopFrom { kPerson, kServer };

class BootResumeStopTest : public BootResumeRunTest, public ::testing::WithParamInterface<StopFrom> {
 protected:
  // Whether an entry was withdrawn; the server's stop answers nothing, so
  // what it did is told by the ledger.
  bool Stop(const std::string& agent_id) {
    if (GetParam() == StopFrom::kPerson) return Withdraw(agent_id);
    const bool known = resume_->IsResuming(agent_id) || EntryStored(agent_id);
    ServerStop(agent_id);
    return known && !EntryStored(agent_id);
  }
};

INSTANTIATE_TEST_SUITE_P(Stops, BootResumeStopTest, ::testing::Values(StopFrom::kPerson, StopFrom::kServer),
                         [](const ::testing::TestParamInfo<StopFrom>& info) {
                           return info.param == StopFrom::kPerson ? std::string("Person") : std::string("Server");
                         });

TEST_P(BootResumeStopTest, AWithdrawnEntryMakesNoAttemptAndARunningOneIsCancelled) {
  // One attempt at a time: the first holds the lane in its launch.
  pipeline_->gate = &gate_;
  WriteParticipantEntry("reviewer-1");
  WriteParticipantEntry("reviewer-2");
  MakeResume(10s, 1);
  ASSERT_TRUE(resume_->SortResumeLedger());
  ASSERT_EQ(resume_->ToResume().size(), 2u);
  run_.emplace();
  StartBootRun();
  ASSERT_TRUE(Drive([&] { return pipeline_->launches.size() == 1; }));
  const std::string running = pipeline_->launches[0];
  const std::string waiting = running == "reviewer-1" ? "reviewer-2" : "reviewer-1";
  ASSERT_EQ(entries_->TryHoldInput(Input(waiting)), ResumeHold::kHeld);

  // Withdrawn while it waits for the lane: its entry goes, its held input is
  // reported dropped, and the lane passes it by.
  EXPECT_TRUE(Stop(waiting));
  EXPECT_FALSE(resume_->IsResuming(waiting));
  EXPECT_FALSE(EntryStored(waiting));
  EXPECT_EQ(hub_->input_answers,
            std::vector<std::string>{"reject " + waiting + " " + kDispatch + " unknown_agent"});
  EXPECT_TRUE(ResourcesRemoved(waiting));
  EXPECT_TRUE(resume_->IsResuming(running));
  EXPECT_TRUE(fs::exists(Attachments(running)));

  // Withdrawn while its attempt runs: the attempt is cancelled and nothing
  // comes back.
  EXPECT_TRUE(Stop(running));
  ASSERT_TRUE(Drive([this] { return boot_done_; }));
  EXPECT_EQ(pipeline_->launches, std::vector<std::string>{running});
  EXPECT_EQ(orchestrator_->Table().Find(running), nullptr);
  EXPECT_FALSE(EntryStored(running));
  // Its end removes what it left.
  EXPECT_TRUE(ResourcesRemoved(running));
  EXPECT_TRUE(log_.Contains("Resume: agent " + running + " was stopped before it came back"));
  EXPECT_FALSE(log_.Contains("Resume: agent " + waiting));
  EXPECT_FALSE(log_.Contains("Resume: resuming agent"));
  // A withdrawal is the user's, not a failure the server hears of.
  EXPECT_TRUE(hub_->shutdown_reports.empty());

  // Nothing is left to withdraw.
  EXPECT_FALSE(Stop(waiting));
}

// The server's stop of an agent the ledger keeps interrupted deletes the
// entry and what its agent left; a private agent's is not the server's to
// stop.
TEST_F(BootResumeRunTest, TheServersStopDiscardsAnInterruptedEntryButNotAPrivateOne) {
  struct Case {
    const char* agent_id;
    bool is_private;
  };
  for (const Case& c : {Case{"agent-1", false}, Case{"agent-2", true}}) {
    SCOPED_TRACE(c.agent_id);
    ResumeLedgerEntry entry;
    entry.schema_version = 1;
    entry.agent_id = c.agent_id;
    entry.state = ResumeState::kInterrupted;
    entry.last_error = "resume_failed:worktree_missing";
    entry.created_at = json::DateTimeOffset::FromSystemTime(clock_.UtcNow());
    entry.updated_at = entry.created_at;
    entry.launch = ResumeLaunchDescriptor{.prompt = "fix it",
                                          .repo_path = worktree_.string(),
                                          .worktree_path = worktree_.string(),
                                          .work = WorkLocation::kOwnedWorktree,
                                          .is_private = c.is_private};
    ASSERT_TRUE(ledger_->Main().Write(entry));
    fs::create_directories(Attachments(c.agent_id));
    ServerStop(c.agent_id);
    EXPECT_EQ(fs::exists(ledger_->Main().EntryPath(c.agent_id)), c.is_private);
    EXPECT_EQ(fs::exists(Attachments(c.agent_id)), c.is_private);
    EXPECT_EQ(ResourcesRemoved(c.agent_id), !c.is_private);
  }
  EXPECT_TRUE(hub_->shutdown_reports.empty());
}

TEST_F(BootResumeRunTest, AFailedParticipantLeavesNeitherEntryNorWorktreeNorAttachments) {
  // Marked for resume too long before this start.
  WriteParticipantEntry(kParticipant, 901s);
  MakeResume(10s);
  ASSERT_TRUE(resume_->SortResumeLedger());
  EXPECT_TRUE(resume_->ToResume().empty());
  run_.emplace();
  StartBootRun();
  ASSERT_TRUE(Drive([this] { return boot_done_; }));
  ASSERT_EQ(hub_->shutdown_reports.size(), 1u);
  EXPECT_EQ(hub_->shutdown_reports[0].reason, "resume_failed:stale");
  EXPECT_FALSE(EntryStored());
  EXPECT_TRUE(ResourcesRemoved(kParticipant));
  EXPECT_TRUE(pipeline_->launches.empty());
}

// A shutdown that ends the agents while participants are being resumed:
// the running attempt is withdrawn and cancelled, the one waiting for the
// lane makes none, and the ledger keeps only what waits for the person (an
// interrupted entry) or for an earlier process (a tombstone).
TEST_F(BootResumeRunTest, EndingTheAgentsWithdrawsEveryResumeAndKeepsOnlyInterruptedEntries) {
  pipeline_->gate = &gate_;
  WriteParticipantEntry("reviewer-1");
  WriteParticipantEntry("reviewer-2");
  MakeResume(10s, 1);
  ASSERT_TRUE(resume_->SortResumeLedger());
  run_.emplace();
  StartBootRun();
  ASSERT_TRUE(Drive([&] { return pipeline_->launches.size() == 1; }));
  const std::string running = pipeline_->launches[0];
  // Written after the start-up's sort and first sweep.
  ResumeLedgerEntry tombstone;
  tombstone.schema_version = 1;
  tombstone.agent_id = "reviewer-3";
  tombstone.state = ResumeState::kInterrupted;
  tombstone.last_error = "tombstone:runtime_exited";
  tombstone.participant = ParticipantResume{.kind = LaunchKind::kReviewFlow};
  tombstone.launch = ResumeLaunchDescriptor{.prompt = "review it"};
  ASSERT_TRUE(ledger_->Participants().Write(tombstone));
  ResumeLedgerEntry interrupted;
  interrupted.schema_version = 1;
  interrupted.agent_id = "agent-1";
  interrupted.state = ResumeState::kInterrupted;
  interrupted.created_at = json::DateTimeOffset::FromSystemTime(clock_.UtcNow());
  interrupted.updated_at = interrupted.created_at;
  interrupted.launch = ResumeLaunchDescriptor{.prompt = "fix it"};
  ASSERT_TRUE(ledger_->Main().Write(interrupted));
  ResumeLedgerEntry running_elsewhere = interrupted;
  running_elsewhere.agent_id = "agent-2";
  running_elsewhere.state = ResumeState::kRunning;
  ASSERT_TRUE(ledger_->Main().Write(running_elsewhere));

  Run([](AgentResumeLedger* entries) -> asio::awaitable<void> {
    co_await entries->WithdrawForEndedAgentsAsync({});
  }(entries_.get()));
  ASSERT_TRUE(Drive([this] { return boot_done_; }));
  EXPECT_EQ(pipeline_->launches, std::vector<std::string>{running});
  EXPECT_EQ(orchestrator_->Table().Find(running), nullptr);
  for (const char* id : {"reviewer-1", "reviewer-2"}) {
    EXPECT_FALSE(resume_->IsResuming(id)) << id;
    EXPECT_FALSE(EntryStored(id)) << id;
  }
  EXPECT_TRUE(EntryStored("reviewer-3"));
  EXPECT_TRUE(fs::exists(ledger_->Main().EntryPath("agent-1")));
  EXPECT_FALSE(fs::exists(ledger_->Main().EntryPath("agent-2")));
  EXPECT_FALSE(log_.Contains("Resume: resuming agent"));
}

// Wherever an interactive agent worked, its relaunch and the new agent
// that continues its work reach the pipeline as resume launches in that
// workspace, for the attempt on its entry (so that a withdrawal stops what
// either starts); a checkout of the person's must still be lendable, and a
// session resumed in place whose own resume is impossible is continued
// like any other.
TEST_F(BootResumeRunTest, RelaunchesAndContinuationsAreResumeLaunchesWhereverTheAgentWorked) {
  const fs::path lent = fs::canonical(worktree_);
  const fs::path not_lent = fs::canonical(fs::path(root_)) / "elsewhere";
  fs::create_directories(not_lent);
  config_.agents.allowed_repos = {lent.string()};
  struct Case {
    const char* agent_id;
    WorkLocation work;
    fs::path directory;
    // With its vendor session the agent is relaunched in it first (and that
    // relaunch exits with code 3).
    bool has_session;
    // The resume launches made, and the last error of an entry left
    // interrupted (none: continued).
    size_t launches;
    std::optional<std::string> last_error;
  };
  const Case cases[] = {
      {"borrowed", WorkLocation::kBorrowedCwd, lent, true, 2, std::nullopt},
      {"owned", WorkLocation::kOwnedWorktree, lent, true, 2, std::nullopt},
      {"in-place", WorkLocation::kInPlace, lent, false, 1, std::nullopt},
      {"in-place-store", WorkLocation::kInPlace, lent, true, 0, "resume_store_changed"},
      {"borrowed-not-lent", WorkLocation::kBorrowedCwd, not_lent, true, 0, "resume_directory_not_allowed"},
  };
  for (const Case& c : cases) {
    ResumeLedgerEntry entry = MarkedEntry(c.agent_id, c.work, c.directory);
    if (c.has_session) entry.vendor_session = std::string("vendor-session-") + c.agent_id;
    ASSERT_TRUE(ledger_->Main().Write(entry));
    pipeline_->scripts[c.agent_id] = ShPipeline::Script{.text = "sleep 0.3; exit 3"};
  }
  // Each child takes a while to exit, as under a loaded machine: the clock
  // waits for it, and its relaunch still counts as failed.
  ASSERT_NO_FATAL_FAILURE(RunBootResume(std::size(cases), [this] { return EveryScriptedChildExited(); }));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent_id);
    std::vector<ResumeLaunch> made;
    for (const ResumeLaunch& resume : pipeline_->resumes) {
      if (resume.attempt_of == c.agent_id) made.push_back(resume);
    }
    ASSERT_EQ(made.size(), c.launches);
    const WorktreeInfo expected = c.work == WorkLocation::kOwnedWorktree
                                      ? ResumedWorktree(made[0].entry)
                                      : WorktreeInfo::Borrowed(c.directory.string());
    for (size_t i = 0; i < made.size(); ++i) {
      const bool relaunch = c.has_session && i == 0;
      ASSERT_TRUE(made[i].worktree);
      EXPECT_EQ(*made[i].worktree, expected) << i;
      EXPECT_EQ(made[i].Work(), c.work) << i;
      EXPECT_EQ(made[i].entry.agent_id == c.agent_id, relaunch) << i;
      // Only a continuation's agent gets its entry at the hand-over.
      EXPECT_EQ(made[i].defers_ledger, !relaunch) << i;
    }
    const fs::path stored = ledger_->Main().EntryPath(c.agent_id);
    if (c.last_error) {
      EXPECT_TRUE(
          log_.Contains("Resume: agent " + std::string(c.agent_id) + " was not resumed (" + *c.last_error + ")"));
      Result<std::optional<ResumeLedgerEntry>> read =
          ResumeLedgerStore::ReadFile(stored.string(), UnreadableEntry::kLeave);
      ASSERT_TRUE(read && *read);
      EXPECT_EQ((*read)->state, ResumeState::kInterrupted);
      EXPECT_EQ((*read)->last_error, c.last_error);
      EXPECT_EQ(std::count_if(hub_->shutdown_reports.begin(), hub_->shutdown_reports.end(),
                              [&](const ShutdownReport& report) {
                                return report.agent_id == c.agent_id &&
                                       report.reason == "resume_failed:" + *c.last_error;
                              }),
                1);
      continue;
    }
    EXPECT_TRUE(log_.Contains("Resume: agent " + std::string(c.agent_id) + " continued its work as a new agent"));
    // The new agent took the entry over, working where the old one did.
    EXPECT_FALSE(fs::exists(stored));
    const std::string successor = made.back().entry.agent_id;
    ASSERT_NE(orchestrator_->Table().Find(successor), nullptr);
    Result<std::optional<ResumeLedgerEntry>> read =
        ResumeLedgerStore::ReadFile(ledger_->Main().EntryPath(successor), UnreadableEntry::kLeave);
    ASSERT_TRUE(read && *read);
    ASSERT_TRUE((*read)->launch);
    EXPECT_EQ((*read)->launch->work, c.work);
    EXPECT_EQ((*read)->launch->worktree_path, c.directory.string());
    EXPECT_EQ((*read)->inherited_agent_ids, std::vector<std::string>{c.agent_id});
  }
}


// What the pipeline met on a relaunch decides its verdict: a refused account
// (also met without a relaunch) or a run the server ended leaves the entry
// interrupted; another refused
// registration is continued by a new agent; a process that outlived its
// refusal is left running and keeps the session's lease until it ends. The
// server hears only of the account: it refused the rest itself.
TEST_F(BootResumeRunTest, WhatARelaunchWasRefusedDecidesItsContinuationReportAndLease) {
  struct Case {
    const char* agent_id;
    ShPipeline::Script script;
    // The resume launches made for the entry, and the last error it is left
    // interrupted with (none: continued).
    std::ptrdiff_t launches;
    std::optional<std::string> last_error;
    bool reported;
  };
  const std::string keep_reading = "while read l; do :; done";
  const Case cases[] = {
      {"account",
       {.text = keep_reading, .refuses_account = "account_unavailable: the account is gone"},
       1,
       "account_unavailable: the account is gone",
       true},
      {"run-ended", {.text = keep_reading, .refuses_registration = "run_ended"}, 1, "run_ended", false},
      {"refused", {.text = keep_reading, .refuses_registration = "agent_limit"}, 2, std::nullopt, false},
      {"survivor",
       {.text = keep_reading, .behaviour = {.survives_teardown = true}, .refuses_registration = "agent_limit"},
       1,
       "runtime_unstopped",
       false},
      // Not resumable in its own session, and its account is gone: no new
      // agent carries on either.
      {"unsupported", {}, 0, "account_unavailable: no test account gone", true},
  };
  for (const Case& c : cases) {
    ResumeLedgerEntry entry = MarkedEntry(c.agent_id, WorkLocation::kBorrowedCwd, worktree_);
    if (std::string(c.agent_id) == "unsupported") {
      entry.launch->account_id = "gone";
    } else {
      entry.vendor_session = std::string("vendor-session-") + c.agent_id;
    }
    // Only the survivor's session is leased from the server.
    if (std::string(c.agent_id) == "survivor") entry.session_id = "22222222-2222-2222-2222-222222222222";
    ASSERT_TRUE(ledger_->Main().Write(entry));
    pipeline_->scripts[c.agent_id] = c.script;
  }
  config_.agents.allowed_repos = {fs::canonical(worktree_).string()};
  lease_hub_.source_resume_answers = {
      HandoffBeginResult::Answered(HandoffTakeoverAdmission{.token = "lease-1", .lease_seconds = 60})};
  ASSERT_NO_FATAL_FAILURE(RunBootResume(std::size(cases)));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent_id);
    EXPECT_EQ(std::count_if(pipeline_->resumes.begin(), pipeline_->resumes.end(),
                            [&](const ResumeLaunch& resume) { return resume.attempt_of == c.agent_id; }),
              c.launches);
    EXPECT_EQ(orchestrator_->Table().Find(c.agent_id), nullptr);
    const auto reports = std::count_if(hub_->shutdown_reports.begin(), hub_->shutdown_reports.end(),
                                       [&](const ShutdownReport& report) { return report.agent_id == c.agent_id; });
    EXPECT_EQ(reports, c.reported ? 1 : 0);
    Result<std::optional<ResumeLedgerEntry>> read =
        ResumeLedgerStore::ReadFile(ledger_->Main().EntryPath(c.agent_id), UnreadableEntry::kLeave);
    ASSERT_TRUE(read);
    if (!c.last_error) {
      EXPECT_FALSE(*read);
      EXPECT_TRUE(log_.Contains("Resume: agent " + std::string(c.agent_id) + " continued its work as a new agent"));
      continue;
    }
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->state, ResumeState::kInterrupted);
    EXPECT_EQ((*read)->last_error, c.last_error);
    // A refused account counts as a failed attempt.
    EXPECT_EQ((*read)->attempts, 1);
    if (c.reported) {
      EXPECT_EQ(std::count_if(hub_->shutdown_reports.begin(), hub_->shutdown_reports.end(),
                              [&](const ShutdownReport& report) {
                                return report.agent_id == c.agent_id &&
                                       report.reason == "resume_failed:" + *c.last_error;
                              }),
                1);
    }
  }
  EXPECT_TRUE(log_.Contains("In-place resume: agent survivor failed but could not be confirmed stopped; left running"));
  EXPECT_FALSE(log_.Contains("In-place resume: agent refused"));

  // The survivor holds the lease until it ends.
  const int32_t survivor = pipeline_->runtimes.at("survivor")->Pid();
  ASSERT_GT(survivor, 0);
  EXPECT_TRUE(lease_hub_.ended.empty());
  ASSERT_EQ(::kill(-survivor, SIGKILL), 0);
  ASSERT_TRUE(DriveAdvancing([this] { return !lease_hub_.ended.empty(); }));
  EXPECT_EQ(lease_hub_.ended, std::vector<std::string>{"lease-1"});
}

}  // namespace
}  // namespace drav
