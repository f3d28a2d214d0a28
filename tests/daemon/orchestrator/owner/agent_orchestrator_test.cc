/*
 * Drives a whole AgentOrchestrator and its LaunchDispatch on one io_context, against a recording
 * hub, a manual clock and a pipeline that runs shell scripts as child processes. The fixture makes
 * the collaborators in SetUp, lets a test change options or parts, and joins them in Start, so
 * settings that Start reads have to be in place before it. Commands are posted as coroutines and
 * make progress only while Drive, AwaitInTest or a poll runs the loop; orchestrator time moves
 * only when a test advances the clock. The tests then compare what the hub, the command
 * acknowledgements and the captured log recorded, often down to exact counts, to show that a run
 * is reported once.
 */
#include "daemon/orchestrator/owner/agent_orchestrator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/process/process_start_token.h"
#include "core/recording/transcript_journal.h"
#include "daemon/hub/sequenced_command_processor.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/launch/launch_dispatch.h"
#include "daemon/orchestrator/recording_claim.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/support/activity_observer_double.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orchestrator_testing::AnsweringConsent;
using orchestrator_testing::RecordingHub;
using orchestrator_testing::ShPipeline;
using testing_support::AwaitInTest;

// Failed-launch records whose redaction a test gives (none: the screen is
// not used); each stored record is kept as "<id>: <reason>", and written to
// the capture directory when one is given.
class TestFailedLaunches final : public IFailedLaunchRecords {
 public:
  TestFailedLaunches() = default;
  TestFailedLaunches(const Clock& clock, std::string directory)
      : log_(std::make_unique<FailedLaunchLog>(clock, std::move(directory))) {}
  // The text is kept before redaction, so a test can check what reached the redactor. With no
  // redact function the answer is an empty string, and the launch then fails with a general reason
  // such as "Process exited immediately (exit code 3)" in place of screen text.
  std::string RedactScreenText(std::string_view text) override {
    redactor_inputs.emplace_back(text);
    return redact ? redact(text) : std::string();
  }
  // The agent's output buffer is handed over as it is, unredacted, beside the reason. That is why
  // a capture file can hold a raw token while the reason stored here does not.
  void Store(AgentInstance& agent, const std::string& reason) override {
    stored.push_back(agent.id + ": " + reason);
    PersistFailedLaunchLog(log_.get(), Logger("failed"), agent.id, agent.output_buffer, reason);
  }
  // May be set after construction, but before the launch whose failure it is to redact.
  std::function<std::string(std::string_view)> redact;
  std::vector<std::string> redactor_inputs;
  std::vector<std::string> stored;

 private:
  // Null after default construction; set only by the constructor that takes a clock and a
  // directory.
  std::unique_ptr<FailedLaunchLog> log_;
};

class AgentOrchestratorTest : public testing_support::ScratchDirTest {
 public:
  // Makes everything Options and Start draw on, but not the orchestrator, so that a test can still
  // choose options, records and attached sessions. The base SetUp has to run first because the
  // fence and recovery paths are built from root_.
  void SetUp() override {
    ScratchDirTest::SetUp();
    hub_ = std::make_unique<RecordingHub>(io_.get_executor());
    pipeline_ = std::make_unique<ShPipeline>(io_.get_executor(), clock_);
    fence_ =
        std::make_unique<AdmissionFence>((root_ / "retiring.json").string(), "instance-1", clock_, Logger("fence"));
    // The daemon id takes the scratch directory's name, so it follows the directory the test runs
    // in. The epoch is the one Options and Command use too.
    recovery_ = std::make_unique<AgentProcessRecovery>(
        AgentProcessRecovery::Options{.state_directory = (root_ / "state").string(),
                                      .daemon_id = "daemon-" + root_.filename().string(),
                                      .epoch = "epoch-1",
                                      .clock = clock_,
                                      .uid = ::getuid()},
        MakeShared<NoResumePlans>());
  }

  // Hung hub calls are let go before the disposal, so that a test which left one hanging does not
  // leave a coroutine parked in it. The orchestrator pointer is null when a test has already
  // destroyed it. The scratch directory goes last, since the recovery state lies under it.
  void TearDown() override {
    hub_->ReleaseHung();
    if (orchestrator_) Dispose();
    ScratchDirTest::TearDown();
  }

  // The instance id comes back as daemon_instance_id in each expected run stop, and the epoch has
  // to match the one Command puts on sequenced launches. A test that needs other options changes
  // the returned value and passes it to Start.
  AgentOrchestratorOptions Options() {
    AgentOrchestratorOptions options{.clock = clock_, .notifier = notifier_, .recorder = no_recorder_};
    if (recovery_) options.recovery = *recovery_;
    options.instance_id = "instance-1";
    options.epoch = "epoch-1";
    return options;
  }

  // Begins with null parts and replaces those the fixture can observe. The failed-launch records
  // and attached sessions are looked at only here, so assigning them later changes nothing, while
  // limit_ and inventory_ are shared objects whose settings a test can go on changing.
  void Start(AgentOrchestratorOptions options) {
    AgentOrchestratorParts parts = orchestrator_testing::NullParts(io_.get_executor(), *hub_, clock_);
    if (failed_launches_) parts.failed_launches = *failed_launches_;
    if (attached_sessions_) parts.attached_sessions = *attached_sessions_;
    parts.limit = limit_;
    // The lanes report into the fixture's own vectors, which is how the tests see the outcome of a
    // sequenced command.
    parts.lanes = MakeShared<orchestrator_testing::TestCommandLanes>(io_.get_executor(), clock_, &acks_, &rejections_);
    parts.harness_inventory = inventory_;
    orchestrator_ = std::make_unique<AgentOrchestrator>(io_.get_executor(), *hub_, std::move(options), std::move(parts),
                                                        Logger("orchestrator"));
    // The pipeline was made in SetUp, before there was an orchestrator to point it at, so the link
    // is closed here, ahead of the first launch.
    pipeline_->orchestrator = orchestrator_.get();
    // Needs a finished orchestrator, because LaunchParts comes from it. A test that builds its
    // orchestrator by hand has no dispatch and cannot use Launch.
    dispatch_ = std::make_unique<LaunchDispatch>(
        orchestrator_->LaunchParts(), *hub_, *fence_,
        LaunchDispatchParts{.pipeline = *pipeline_, .consent = consent_, .in_place = in_place_, .user = *user_},
        Logger("orchestrator"));
  }
  void Start() { Start(Options()); }

  // Swallows whatever the disposal throws, so teardown goes on after a failed shutdown; a test
  // that wants to see the exception awaits DisposeAsync itself. Calling this twice is allowed, as
  // happens when a test disposes and TearDown follows. The orchestrator is passed as a parameter
  // so that the pointer lives in the coroutine frame.
  void Dispose() {
    AwaitInTest(io_, [](AgentOrchestrator* orchestrator) -> asio::awaitable<bool> {
      try {
        co_await orchestrator->DisposeAsync();
      } catch (...) {
      }
      co_return true;
    }(orchestrator_.get()));
    // The disposal may return with pipeline pumps still counted. They have to reach zero before
    // the fixture's members go away, and the poll after it runs the handlers that are ready by
    // then.
    Drive([this] { return pipeline_->pumps == 0; });
    io_.poll();
  }

  // Moves the clock on in 5 s steps whenever something waits on it, until
  // `condition` holds.
  bool AdvanceUntil(const std::function<bool()>& condition) {
    // A hundred steps of 5 s bound the search to 500 s of manual time. A 30 s limit, for instance,
    // has passed after six steps.
    for (int step = 0; step < 100; ++step) {
      // Time moves only when more than one waiter is on the clock; with fewer, the loop keeps
      // running until the condition holds or Drive gives up after its own 60 s, which do not come
      // from clock_. Moving on too early would spend steps before the timer under test exists.
      if (!Drive([&] { return condition() || clock_.WaiterCount() > 1; })) return false;
      if (condition()) return true;
      clock_.Advance(5s);
      io_.poll();
    }
    return condition();
  }

  // Runs the loop until `condition` holds (the children are real, so the
  // loop waits for them too).
  bool Drive(const std::function<bool()>& condition) { return testing_support::WaitUntil(io_, condition, 60s); }

  // The coroutine is detached, and an exception leaving it fails the test. A temporary lambda
  // passed here must take its state as parameters: the lambda object is gone when the statement
  // ends, before the loop has run the coroutine, whereas parameters live in the coroutine frame.
  void Post(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), testing_support::FailTestOnException{"hub command"});
  }

  void Launch(LaunchAgentCommand command) { Post(dispatch_->HandleLaunchAgent(std::move(command))); }

  // A sequence number brings the epoch and command id with it, because a launch that carries only
  // some of the three is refused as malformed. Command("a1", 2) gets epoch-1, 2 and cmd-2; without
  // a number all three stay unset and the launch runs outside the lane.
  LaunchAgentCommand Command(std::string id, std::optional<int64_t> seq = std::nullopt) {
    LaunchAgentCommand command;
    command.agent_id = std::move(id);
    command.prompt = "do it";
    command.vendor = "test";
    command.repo_path = root_.string();
    if (seq) {
      command.epoch = "epoch-1";
      command.seq = seq;
      command.command_id = "cmd-" + std::to_string(*seq);
    }
    return command;
  }

  // Puts a record straight into the table, past admission and the pipeline, by default with a
  // runtime that has already exited. Publishing and setting the status are two separate table
  // changes, which matters to tests that count versions. The result of Publish is not checked, so
  // the id must be free. Tests may change the returned record afterwards, for example to make it
  // private.
  std::shared_ptr<AgentInstance> PutAgent(std::string id, std::string_view status,
                                          std::optional<HostedRuntimeRoles> runtime = std::nullopt) {
    auto agent = std::make_shared<AgentInstance>(
        io_.get_executor(), AgentInstance::Launch{.id = std::move(id)},
        runtime ? *runtime : HostedRuntimeRoles(MakeShared<orchestrator_testing::ExitedRuntime>()));
    orchestrator_->Table().Publish(agent);
    orchestrator_->Table().SetStatus(*agent, status);
    return agent;
  }

  // Counts rather than looks up, so that a run reported twice shows as 2.
  size_t RunStopsOf(const std::string& id) const {
    return std::count_if(hub_->run_stops.begin(), hub_->run_stops.end(), [&](const auto& e) { return e.first == id; });
  }

  // The reasons stand in the order the hub received them. Comparing the whole vector also catches
  // a failure too many, not only a wrong text.
  std::vector<std::string> FailureReasons() const {
    std::vector<std::string> reasons;
    for (const auto& f : hub_->launch_failed) reasons.push_back(f.reason);
    return reasons;
  }

  // Declared first and so destroyed last, after the members below that were built with its
  // executor.
  asio::io_context io_;
  testing_support::CapturedLog log_;
  testing_support::ManualClock clock_;
  // Shared with the orchestrator, so changing max after Start takes effect. A max of 0 means no
  // limit.
  Shared<orchestrator_testing::SettableAgentLimit> limit_ = MakeShared<orchestrator_testing::SettableAgentLimit>();
  std::shared_ptr<orchestrator_testing::SettableSignedInUser> user_ =
      std::make_shared<orchestrator_testing::SettableSignedInUser>();
  Shared<orchestrator_testing::CountingHarnessInventory> inventory_ =
      MakeShared<orchestrator_testing::CountingHarnessInventory>();
  std::unique_ptr<RecordingHub> hub_;
  std::unique_ptr<ShPipeline> pipeline_;
  AnsweringConsent consent_;
  NoInPlaceResume in_place_;
  std::unique_ptr<AdmissionFence> fence_;
  std::unique_ptr<AgentProcessRecovery> recovery_;
  DaemonStatusNotifier notifier_;
  NoAgentRecorder no_recorder_;
  // Holds acknowledgements of more than one state, and the same command can appear again, since
  // processed ones are delivered once more after a status report. Tests therefore filter by state,
  // sequence number or outcome.
  std::vector<CommandAck> acks_;
  std::vector<CommandRejected> rejections_;
  std::unique_ptr<AgentOrchestrator> orchestrator_;
  // Built from parts of orchestrator_ and declared after it, so it is destroyed before it.
  std::unique_ptr<LaunchDispatch> dispatch_;
  // Put in place of the null records by Start when set.
  std::optional<Shared<IFailedLaunchRecords>> failed_launches_;
  // Read by Start like the records above, so it has to be set before that call.
  std::optional<Shared<IAttachedSessions>> attached_sessions_;
};

// Follows the one count that decides admission through its sources: agents in the table,
// quarantined processes and reservations not yet used.
TEST_F(AgentOrchestratorTest, CapacityCountsEveryTableEntryQuarantineAndReservation) {
  Start();
  limit_->max = 0;
  std::vector<std::unique_ptr<LaunchAdmission::CapacityReservation>> unlimited;
  // All five are held at the same time, which shows that a limit of 0 does not count them against
  // anything.
  for (int i = 0; i < 5; ++i) unlimited.push_back(orchestrator_->Admission().TryReserveCapacity());
  for (const auto& r : unlimited) EXPECT_NE(r, nullptr);
  // Destroying a reservation gives its place back, so the count returns to zero without an
  // explicit release.
  unlimited.clear();
  EXPECT_EQ(orchestrator_->Admission().Reservations(), 0);

  limit_->max = 2;
  // A completed agent still takes a place while it is in the table. With the quarantined entry
  // that makes 1 + 1 = 2, which fills a limit of 2.
  PutAgent("done", agent_status::kCompleted);
  recovery_->Quarantine().Put(
      AgentKillQuarantine::Entry{.agent_id = "stuck", .pid = 1, .identity = "x", .kind = "Default"});
  EXPECT_EQ(orchestrator_->Admission().EffectiveCount(), 2);
  EXPECT_EQ(orchestrator_->Admission().TryReserveCapacity(), nullptr);

  limit_->max = 3;
  // Two places are taken and the limit is 3, so this reservation takes the last one and the next
  // attempt gets null even though nothing has been published yet.
  auto only = orchestrator_->Admission().TryReserveCapacity();
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(orchestrator_->Admission().TryReserveCapacity(), nullptr) << "one free slot, two reservations";
  // Published and then disposed: released once.
  auto agent = std::make_shared<AgentInstance>(
      io_.get_executor(),
      AgentInstance::Launch{.id = "new"}, MakeShared<orchestrator_testing::ExitedRuntime>());
  // Publishing turns the reservation into a table entry. The Dispose after it must not give the
  // place back again: the count has to read 0, not -1. Occupied are now two agents and one
  // quarantined entry, 3 of 3.
  only->Publish(agent);
  only->Dispose();
  EXPECT_EQ(orchestrator_->Admission().Reservations(), 0);
  EXPECT_EQ(orchestrator_->Table().Find("new"), agent);
  EXPECT_EQ(orchestrator_->Admission().TryReserveCapacity(), nullptr) << "the published agent holds the slot";
}

// Checks how table entries and quarantine entries map to liveness, and which changes raise the
// version and pulse the notifier.
TEST_F(AgentOrchestratorTest, LivenessAndStatusVersion) {
  Start();
  const int64_t version = orchestrator_->Table().ActiveCountSnapshot().first;
  const uint64_t pulses = orchestrator_->Notifier().Version();
  auto running = PutAgent("running", agent_status::kRunning);
  PutAgent("failed", agent_status::kFailed);
  recovery_->Quarantine().Put(
      AgentKillQuarantine::Entry{.agent_id = "stuck", .pid = 1, .identity = "x", .kind = "Default"});
  EXPECT_EQ(orchestrator_->Readings().ReadLiveness("running"), AgentLiveness::kLive);
  // This id has no quarantine entry; a Failed agent still in the table reads as quarantined. The
  // next id is the opposite case, known only through the quarantine.
  EXPECT_EQ(orchestrator_->Readings().ReadLiveness("failed"), AgentLiveness::kQuarantined);
  EXPECT_EQ(orchestrator_->Readings().ReadLiveness("stuck"), AgentLiveness::kQuarantined);
  EXPECT_EQ(orchestrator_->Readings().ReadLiveness("nobody"), AgentLiveness::kDead);
  // Each of the two PutAgent calls publishes and sets a status, 2 x 2 = 4 versions, and the
  // quarantine entry adds none. Only the running agent is active, so the count is 1.
  EXPECT_EQ(orchestrator_->Table().ActiveCountSnapshot(), std::make_pair(version + 4, 1));
  // An empty id is no stop target, while a failed agent remains one as long as the table holds it.
  EXPECT_FALSE(orchestrator_->Records().IsKnownStopTarget(""));
  EXPECT_TRUE(orchestrator_->Records().IsKnownStopTarget("failed"));

  const uint64_t before = orchestrator_->Notifier().Version();
  EXPECT_GT(before, pulses);
  // Of two equal titles only the first is a change, so the notifier moves by one.
  orchestrator_->Table().SetResolvedTitle(*running, "Title");
  orchestrator_->Table().SetResolvedTitle(*running, "Title");
  EXPECT_EQ(orchestrator_->Notifier().Version(), before + 1) << "an unchanged title does not pulse";
}

// Over a state and readings made before it, as the hub link's registration
// answers are: the readings see the orchestrator's agents and launches, and
// it follows the registrations told to the state until it is destroyed.
TEST_F(AgentOrchestratorTest, FollowsTheRegistrationsOfTheStateItIsBuiltOver) {
  Shared<HostedAgentState> state = MakeShared<HostedAgentState>(MakeShared<AgentTable>(notifier_), "epoch-1", "");
  AgentOrchestratorParts parts = orchestrator_testing::NullParts(io_.get_executor(), *hub_, clock_);
  // Built before parts is moved into the orchestrator, because the readings draw on three of its
  // members.
  Shared<HostedAgentReadings> readings =
      MakeShared<HostedAgentReadings>(*state,
                                      HostedAgentReadingParts{.attached_sessions = *parts.attached_sessions,
                                                              .account_labels = *parts.account_labels,
                                                              .resume_ledger = *parts.resume_ledger},
                                      *recovery_);
  // This constructor takes the state and readings from outside instead of making its own, so the
  // readings held here must show what the orchestrator does later.
  orchestrator_ = std::make_unique<AgentOrchestrator>(io_.get_executor(), *hub_, Options(), std::move(parts), state,
                                                      readings, Logger("orchestrator"));
  pipeline_->orchestrator = orchestrator_.get();
  PutAgent("running", agent_status::kRunning);
  // The launch counts as pending for as long as the returned scope lives, so it has to be kept in
  // a variable. A pending launch gets a row from BuildLiveAgents but is left out of LiveAgentIds,
  // hence 2 rows against 1 id.
  std::unique_ptr<LaunchAdmission::PendingLaunchScope> pending =
      orchestrator_->Admission().TrackPendingLaunch(PendingLaunch{.id = "launching", .kind = LaunchKind::kDefault});
  EXPECT_EQ(readings->LiveAgentIds(), std::vector<std::string>{"running"});
  EXPECT_EQ(readings->BuildLiveAgents().size(), 2u) << "the launch in admission has its row";
  EXPECT_EQ(readings->Processor(), orchestrator_->Lane().Processor());
  EXPECT_EQ(readings->Epoch(), orchestrator_->Epoch());

  // Counted just before the registration, so that the wait is for exactly one more report whatever
  // was sent earlier.
  const size_t reports = hub_->reports.size();
  state->Followers().AfterRegistration();
  ASSERT_TRUE(Drive([&] { return hub_->reports.size() == reports + 1; }));
  EXPECT_EQ(hub_->reports.back().live_agents.size(), 2u);

  // The scope came from the orchestrator's admission, so it is dropped first, then the
  // orchestrator is disposed of and destroyed. The state outlives them and is told of another
  // registration, which must reach nobody.
  pending.reset();
  Dispose();
  orchestrator_.reset();
  state->Followers().AfterRegistration();
  // With no follower left the re-registration still has to complete rather than wait or fail. The
  // state is passed as a parameter, so the coroutine frame keeps its own share.
  EXPECT_TRUE(AwaitInTest(io_, [](Shared<HostedAgentState> state) -> asio::awaitable<bool> {
    co_await state->Followers().ReRegisterAgentsAsync();
    co_return true;
  }(state)));
  io_.poll();
  EXPECT_EQ(hub_->reports.size(), reports + 1) << "no one follows once the orchestrator is gone";
}

// Each refusal goes out as LaunchFailed with its exact text, and a
// sequenced one settles on the lane as a semantic rejection.
TEST_F(AgentOrchestratorTest, LaunchRefusalTexts) {
  struct Case {
    std::string name;
    // Gets both the fixture and the command, since a case may change the consent answer as well as
    // the command's fields.
    std::function<void(AgentOrchestratorTest&, LaunchAgentCommand&)> arrange;
    std::string reason;
  };
  // Every case starts from a complete sequenced command and changes only what its refusal needs.
  // The first clears the sequence number alone and so leaves an epoch and a command id behind.
  const std::vector<Case> cases = {
      {"partial sequencing", [](auto&, LaunchAgentCommand& c) { c.seq.reset(); },
       "Malformed sequenced launch: partial Epoch/Seq/CommandId"},
      {"invalid id", [](auto&, LaunchAgentCommand& c) { c.agent_id = "../x"; }, "invalid_agent_id"},
      {"consent denied",
       [](AgentOrchestratorTest& t, LaunchAgentCommand&) {
         t.consent_.decision = {.allowed = false, .reason = "prompt_timeout", .source = "prompt"};
       },
       "launch_denied_by_owner: prompt_timeout"},
      {"acp preset", [](AgentOrchestratorTest&, LaunchAgentCommand& c) { c.acp_permission_preset = "bogus"; },
       "acp_preset_wrong_vendor: a permission preset was supplied for vendor 'test' — presets apply only to "
       "ACP-hosted agents."},
      {"permission mode",
       [](AgentOrchestratorTest&, LaunchAgentCommand& c) {
         c.vendor = "claude";
         c.permission_mode = "bypassPermissions";
         c.borrowed = true;
       },
       "permission_mode_not_overridable: a borrowed launch runs in the requester's real checkout, so a permission "
       "mode does not apply."},
  };
  int64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset on each turn, because the consent case replaces the decision and would otherwise also
    // deny the cases after it.
    consent_.decision = {.allowed = true, .reason = "", .source = "rule"};
    if (!orchestrator_) {
      Start(Options());
    }
    ++seq;
    LaunchAgentCommand command = Command("agent-" + std::to_string(seq), seq);
    c.arrange(*this, command);
    hub_->launch_failed.clear();
    // Read after arrange has run, because one case replaces the id with "../x".
    const std::string id = command.agent_id.value_or("");
    Launch(command);
    // The failure can be seen before the launch has left admission. Waiting for both keeps the
    // next case from starting while this one is still tracked.
    ASSERT_TRUE(Drive(
        [&] { return !hub_->launch_failed.empty() && orchestrator_->Admission().CancellableLaunchesFor(id).empty(); }));
    EXPECT_EQ(FailureReasons(), std::vector<std::string>{c.reason});
    // The number is handed back so that the lane sees no gap: the first two cases both use 1, and
    // the five cases end with seq at 4, the number of processed acknowledgements expected below.
    if (c.name == "partial sequencing") --seq;  // never reached the lane
  }
  // A refused launch stops short of the pipeline and leaves no admission behind.
  EXPECT_TRUE(pipeline_->launches.empty());
  EXPECT_EQ(orchestrator_->Admission().AdmittedLaunches(), 0);
  ASSERT_TRUE(Drive([&] {
    return std::count_if(acks_.begin(), acks_.end(),
                         [](const CommandAck& a) { return a.state == CommandAckState::kProcessed; }) == seq;
  }));
  for (const CommandAck& ack : acks_) {
    if (ack.state != CommandAckState::kProcessed) continue;
    EXPECT_EQ(ack.outcome_kind, CommandOutcomeKind::kLaunchRejected);
    EXPECT_EQ(ack.rejection_reason, "semantic");
  }
}

// A launch can be turned away at two points without reaching the pipeline: while it waits on the
// lane, and at the fence.
TEST_F(AgentOrchestratorTest, CancelledQueuedLaunchAndTheFence) {
  Start();
  // Holds the first launch inside the pipeline, which keeps the lane busy and the second launch
  // waiting behind it.
  Event gate(io_.get_executor());
  pipeline_->gate = &gate;
  // A launch a stop cancels while it waits on the lane behind another.
  Launch(Command("blocker", 1));
  Launch(Command("queued", 2));
  // Waits for both halves of the situation: the blocker is in the pipeline, and the queued launch
  // can already be cancelled although it has not started.
  ASSERT_TRUE(Drive([&] {
    return pipeline_->launches.size() == 1 && orchestrator_->Admission().CancellableLaunchesFor("queued").size() == 1;
  }));
  // Only the blocker counts as admitted; waiting on the lane does not.
  EXPECT_EQ(orchestrator_->Admission().AdmittedLaunches(), 1);
  // Cancelled while the gate is still shut, so the lane finds it cancelled when its turn comes.
  // Opening the gate first could let the launch through.
  orchestrator_->Admission().CancellableLaunchesFor("queued")[0]->Cancel();
  gate.Set();
  ASSERT_TRUE(Drive([&] { return hub_->launch_failed.size() == 1; }));
  EXPECT_EQ(FailureReasons(), std::vector<std::string>{"launch_cancelled"});
  EXPECT_EQ(pipeline_->launches, std::vector<std::string>{"blocker"});

  // While the fence is up every launch is refused, and none is admitted.
  hub_->launch_failed.clear();
  AdmissionFence::Hold hold;
  ASSERT_EQ(fence_->TryAcquire([] { return false; }, hold), FenceAcquireResult::kHeld);
  Launch(Command("fenced", 3));
  ASSERT_TRUE(Drive([&] { return hub_->launch_failed.size() == 1; }));
  EXPECT_EQ(FailureReasons(), std::vector<std::string>{"daemon_retiring: this daemon is being renamed"});
  EXPECT_EQ(orchestrator_->Admission().AdmittedLaunches(), 0);
  hold.Abort();
}

// A stop that abandons a running launch: the agent the launch produced is
// stopped once the launch returns, unless another record took its id.
TEST_F(AgentOrchestratorTest, AbandonedLaunchStopsOnlyItsOwnAgent) {
  Start();
  // Holds the launch after its agent is in the table, so that the launch is abandoned while it is
  // running and already has an agent to stop.
  Event held(io_.get_executor());
  pipeline_->after_publish = &held;
  Launch(Command("a1", 1));
  ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find("a1") != nullptr; }));
  ASSERT_TRUE(orchestrator_->Admission().CancellableLaunchesFor("a1")[0]->Abandon());
  held.Set();
  // The stop follows only when the held launch returns, and it carries its own reason, which tells
  // it from a stop by command.
  ASSERT_TRUE(Drive([&] { return !hub_->unregistered.empty(); }));
  EXPECT_EQ(hub_->unregistered[0].stop_reason, "launch_abandoned");
  EXPECT_EQ(pipeline_->runtimes["a1"]->graceful_requests, 1);
  EXPECT_TRUE(orchestrator_->Admission().CancellableLaunchesFor("a1").empty());

  Event held_again(io_.get_executor());
  pipeline_->after_publish = &held_again;
  Launch(Command("a2", 2));
  ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find("a2") != nullptr; }));
  ASSERT_TRUE(orchestrator_->Admission().CancellableLaunchesFor("a2")[0]->Abandon());
  // The launched agent left the table and another record took its id (the
  // table never puts one agent over another).
  orchestrator_->Table().Unpublish("a2");
  // The id is the same but the record is another. A clean-up that looked the agent up by id alone
  // would stop this one.
  auto replacement = PutAgent("a2", agent_status::kRunning);
  held_again.Set();
  // The abandoned launch is over once it can no longer be cancelled. The poll after it runs what
  // is still ready, so that a stop wrongly sent to either agent would show in the two checks.
  ASSERT_TRUE(Drive([&] { return orchestrator_->Admission().CancellableLaunchesFor("a2").empty(); }));
  io_.poll();
  EXPECT_EQ(pipeline_->runtimes["a2"]->graceful_requests, 0);
  EXPECT_FALSE(replacement->stop_requested);
  // The replaced agent's child ends with the test.
  AwaitInTest(io_, [](std::shared_ptr<IHostedAgentRuntime> runtime) -> asio::awaitable<bool> {
    co_await runtime->TerminateAsync(1s);
    co_return true;
  }(pipeline_->runtimes["a2"]));
}

// An agent is never written over by another of the same id: the first
// one's program would run on outside every stop that finds agents by id.
TEST_F(AgentOrchestratorTest, TheTableRefusesASecondAgentUnderAHeldId) {
  Start();
  auto first = PutAgent("held", agent_status::kRunning);
  auto second = std::make_shared<AgentInstance>(io_.get_executor(), AgentInstance::Launch{.id = "held"},
                                                HostedRuntimeRoles(MakeShared<orchestrator_testing::ExitedRuntime>()));
  EXPECT_FALSE(orchestrator_->Table().Publish(second));
  EXPECT_EQ(orchestrator_->Table().Find("held"), first);
  // Publishing the agent that already holds the id succeeds and adds nothing: the size stays 1.
  // Only a different agent under that id is refused.
  EXPECT_TRUE(orchestrator_->Table().Publish(first));
  EXPECT_EQ(orchestrator_->Table().Size(), 1u);
}

// The owner claim in a command is passed on to consent only when it is set and no signed-in
// subject contradicts it.
TEST_F(AgentOrchestratorTest, OwnerClaimReachesConsentOnlyForTheSignedInUser) {
  struct Case {
    std::optional<bool> is_owner;
    std::optional<std::string> requester;
    std::optional<std::string> subject;
    // With the claim set, u1 against subject u1 gives true and u2 against u1 gives false. When no
    // subject is known, u2 keeps its claim. An absent or false claim stays false even when the ids
    // match.
    bool reaches_gate_as_owner;
  };
  const Case cases[] = {
      {std::nullopt, "u1", "u1", false}, {true, "u1", "u1", true},   {true, "u2", "u1", false},
      {true, "u2", std::nullopt, true},  {false, "u1", "u1", false},
  };
  // Consent refuses each launch, so no agent starts and the test reads only what consent was
  // asked.
  consent_.decision = {.allowed = false, .reason = "no", .source = "rule"};
  Start();
  int64_t seq = 0;
  for (const auto& c : cases) {
    // The signed-in user is shared with the dispatch, so the change holds for the next launch
    // without another Start.
    user_->subject = c.subject;
    ++seq;
    LaunchAgentCommand command = Command("owner-" + std::to_string(seq), seq);
    command.requester_is_owner = c.is_owner;
    command.requester_user_id = c.requester;
    Launch(command);
    ASSERT_TRUE(Drive([&] { return consent_.asked.size() == static_cast<size_t>(seq); }));
    EXPECT_EQ(consent_.asked.back().second.requester_is_owner, c.reaches_gate_as_owner) << seq;
    EXPECT_EQ(consent_.asked.back().second.kind, "agent");
  }
}

TEST_F(AgentOrchestratorTest, DeferredLaneStartsAfterInlineLaunchesEnd) {
  AgentOrchestratorOptions options = Options();
  // No command lane exists until Publish is called, so even a launch with all three sequencing
  // fields is refused with the malformed text.
  options.defer_processor_publication = true;
  Start(std::move(options));
  // Sequenced before any lane: refused as malformed.
  Launch(Command("early", 1));
  ASSERT_TRUE(Drive([&] { return hub_->launch_failed.size() == 1; }));
  EXPECT_EQ(hub_->launch_failed[0].reason, "Malformed sequenced launch: partial Epoch/Seq/CommandId");

  Event gate(io_.get_executor());
  pipeline_->gate = &gate;
  // Launches without a sequence number do not queue on a lane: both are inside the pipeline at
  // once while the gate holds them.
  Launch(Command("inline-1"));
  Launch(Command("inline-2"));
  ASSERT_TRUE(Drive([&] { return pipeline_->launches.size() == 2; }));
  orchestrator_->Lane().Publish();
  // Number 1 can be used again, because the earlier launch was refused before there was a lane to
  // count it.
  Launch(Command("sequenced", 1));
  // Gives the sequenced launch every chance to start. The count of 2 shows that the new lane waits
  // for the inline launches to finish.
  io_.poll();
  EXPECT_EQ(pipeline_->launches.size(), 2u);
  // Cleared before the gate opens, so the sequenced launch does not go through the gate at all.
  pipeline_->gate = nullptr;
  gate.Set();
  ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find("sequenced") != nullptr; }));
  EXPECT_EQ(pipeline_->launches, (std::vector<std::string>{"inline-1", "inline-2", "sequenced"}));
}

TEST_F(AgentOrchestratorTest, NaturalExitReportsTheRunOnce) {
  Start();
  // The child blocks on its first read, so the test decides when it exits.
  pipeline_->scripts["a1"] = {.text = "read l; echo \"got $l\"; exit 0"};
  Launch(Command("a1", 1));
  ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find("a1") != nullptr; }));
  // Moves past the 2 s start-up window; an exit inside it would be reported as a failed launch
  // instead of a completed run.
  clock_.Advance(3s);
  auto runtime = pipeline_->runtimes["a1"];
  ASSERT_TRUE(AwaitInTest(io_, runtime->SendUserInputAsync("go")).value());
  ASSERT_TRUE(Drive([&] { return !hub_->unregistered.empty(); }));

  EXPECT_EQ(orchestrator_->Table().Find("a1"), nullptr);
  ASSERT_EQ(RunStopsOf("a1"), 1u);
  EXPECT_EQ(hub_->run_stops[0].second,
            (AgentRunStopped{.reason = "exited", .exit_code = 0, .daemon_instance_id = "instance-1"}));
  ASSERT_EQ(hub_->statuses.size(), 1u);
  EXPECT_EQ(hub_->statuses[0].status, "Completed");
  EXPECT_EQ(hub_->ended_sessions, std::vector<std::string>{"a1"});
  EXPECT_TRUE(hub_->launch_failed.empty());
  // A run that ends by itself is unregistered without a stop reason, unlike one that was stopped.
  EXPECT_EQ(hub_->unregistered[0].stop_reason, std::nullopt);
  EXPECT_EQ(runtime->disposals, 1);
  // The acknowledgement is waited for on its own, as it need not have arrived when the agent is
  // unregistered.
  ASSERT_TRUE(Drive([&] {
    return std::any_of(acks_.begin(), acks_.end(),
                       [](const CommandAck& a) { return a.outcome_kind == CommandOutcomeKind::kLaunchExecuted; });
  }));
}

// The clean-up completes the agent's transcript journal: what the agent
// recorded is on disk once it is gone, and the journal takes nothing after.
TEST_F(AgentOrchestratorTest, CleanUpCompletesTheAgentsJournal) {
  Start();
  pipeline_->scripts["a1"] = {.text = "read l; exit 0"};
  Launch(Command("a1", 1));
  ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find("a1") != nullptr; }));
  // The locks and the appender are given to the journal as services, so they are declared before
  // it and destroyed after it.
  JournalPathLocks locks(clock_);
  FileJournalAppender appender;
  std::shared_ptr<TranscriptJournal> journal = TranscriptJournal::ForAgent(
      JournalServices{io_.get_executor(), clock_, Logger("journal"), locks, appender}, (root_ / "state").string(),
      AgentFileNames::For("a1"));
  ASSERT_TRUE(AwaitInTest(io_, journal->OpenAsync("/w", std::nullopt)));
  // Attached by hand to the agent's record, where the clean-up finds the journal it has to
  // complete.
  orchestrator_->Table().Find("a1")->journal = journal;
  AcpEventEnvelope said;
  said.kind = "agent_message";
  said.text = "last words";
  journal->Record(said);

  clock_.Advance(3s);
  ASSERT_TRUE(AwaitInTest(io_, pipeline_->runtimes["a1"]->SendUserInputAsync("go")).value());
  ASSERT_TRUE(Drive([&] { return !hub_->unregistered.empty(); }));
  std::vector<std::string> lines;
  {
    std::ifstream in(journal->Path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // The recorded event is the second line; the journal has one line of its own ahead of it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("text":"last words")"), std::string::npos) << lines[1];
  // Recording after completion writes nothing and is counted as a gap, hence 1. A gap of 0 would
  // mean that the journal had accepted the event.
  journal->Record(said);
  EXPECT_EQ(journal->PendingGap(), 1u) << "a completed journal queues nothing more";
  EXPECT_FALSE(log_.Contains("completing transcript journal"));
}

TEST_F(AgentOrchestratorTest, SlowSessionEndDoesNotHoldTheCleanUp) {
  Start();
  hub_->hang_end_session = true;
  pipeline_->scripts["a1"] = {.text = "read l; echo \"got $l\"; exit 0"};
  Launch(Command("a1", 1));
  ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find("a1") != nullptr; }));
  clock_.Advance(3s);
  ASSERT_TRUE(AwaitInTest(io_, pipeline_->runtimes["a1"]->SendUserInputAsync("go")).value());
  // The session end has been asked for but does not answer. Up to this point the agent must not be
  // unregistered, since that step comes after the session end.
  ASSERT_TRUE(Drive([&] { return !hub_->ended_sessions.empty(); }));
  io_.poll();
  EXPECT_TRUE(hub_->unregistered.empty());
  // The clock moves in steps until the 30 s limit gives up on the hanging call; the clean-up then
  // goes on to the unregistration, and the log names the limit.
  ASSERT_TRUE(AdvanceUntil([&] { return !hub_->unregistered.empty(); }));
  EXPECT_TRUE(log_.Contains("EndAgentSession for agent a1 did not complete within 30s"));
}

// Only a session id in the canonical form reaches the generator's
// arguments, and only in that form.
TEST_F(AgentOrchestratorTest, WhatsDoneGeneratorGetsOnlyACanonicalSessionId) {
  const auto script = root_ / "tool";
  const auto out = root_ / "args";
  {
    std::ofstream file(script);
    file << "#!/bin/sh\necho \"$1 $2 $DRAV_URL\" > '" << out.string() << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  AgentOrchestratorOptions options = Options();
  options.tool_path = script.string();
  options.server_url = "https://server.test";
  Start(std::move(options));
  // A string that is no session id is turned down before anything is spawned, and the failure is
  // already in the log when the call returns.
  orchestrator_->RunEnd().SpawnWhatsDoneGenerator("$(touch /tmp/x); rm -rf");
  EXPECT_TRUE(log_.Contains("Failed to spawn what's-done generator"));
  orchestrator_->RunEnd().SpawnWhatsDoneGenerator("{0E3F5C1A-2B4D-4F6E-8A9B-0C1D2E3F4A5B}");
  // The shell creates the output file before echo fills it, so the wait is for a line with
  // content, not merely for the file.
  ASSERT_TRUE(Drive([&] {
    std::ifstream file(out);
    std::string line;
    return std::getline(file, line) && !line.empty();
  }));
  std::ifstream file(out);
  std::string line;
  std::getline(file, line);
  // The braces and hyphens are gone and the letters are lower case, leaving 32 hex digits. The URL
  // arrives through the environment, not as an argument.
  EXPECT_EQ(line, "generate-whats-done 0e3f5c1a2b4d4f6e8a9b0c1d2e3f4a5b https://server.test");
}

TEST_F(AgentOrchestratorTest, EarlyExitIsAFailedLaunch) {
  struct Case {
    std::string script;
    std::string reason;
  };
  // A non-zero code is named in the reason, while an exit with 0 this early counts as no session
  // established. Both are failed launches, and neither reason quotes the screen.
  const Case cases[] = {
      {"echo TOKEN=secret; exit 3", "Process exited immediately (exit code 3)"},
      {"exit 0", "Process exited before establishing a session"},
  };
  AgentOrchestratorOptions options = Options();
  Shared<TestFailedLaunches> records = MakeShared<TestFailedLaunches>();
  failed_launches_ = records;
  const std::vector<std::string>& persisted = records->stored;
  // No redaction: the screen is not used, whatever it shows.
  Start(std::move(options));
  int64_t seq = 0;
  for (const auto& c : cases) {
    const std::string id = "early-" + std::to_string(++seq);
    pipeline_->scripts[id] = {.text = c.script};
    hub_->launch_failed.clear();
    Launch(Command(id, seq));
    // The table entry, the failure and the run stop do not have to arrive together, so all three
    // are waited for before the records are read.
    ASSERT_TRUE(Drive(
        [&] { return orchestrator_->Table().Find(id) == nullptr && hub_->launch_failed.size() == 1 && RunStopsOf(id) == 1; }));
    EXPECT_EQ(hub_->launch_failed[0].reason, c.reason);
    EXPECT_EQ(persisted.back(), id + ": " + c.reason);
    // Reported as failed for exit code 0 too: within the start-up window a clean exit code does
    // not make a completed run.
    EXPECT_EQ(hub_->run_stops.back().second.reason, "failed");
    EXPECT_EQ(hub_->statuses.back().status, "Failed");
  }
  EXPECT_FALSE(log_.Contains("secret"));
}

// The start-up window ends 2 s after creation: output at exactly 2 s is an
// ordinary failed run, output just before it a failed launch.
TEST_F(AgentOrchestratorTest, StartupWindowEndsAtTwoSeconds) {
  struct Case {
    std::chrono::milliseconds output_after;
    bool failed_launch;
  };
  const Case cases[] = {{1999ms, true}, {2000ms, false}};
  Start();
  int64_t seq = 0;
  for (const auto& c : cases) {
    const std::string id = "window-" + std::to_string(++seq);
    SCOPED_TRACE(id);
    // Two reads separate the output from the exit: the first input brings out a line at a chosen
    // time, the second ends the child with code 3.
    pipeline_->scripts[id] = {.text = "read l; echo \"got $l\"; read l; exit 3"};
    hub_->launch_failed.clear();
    Launch(Command(id, seq));
    ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find(id) != nullptr; }));
    auto agent = orchestrator_->Table().Find(id);
    // The manual clock stands still after this, so the output falls exactly 1999 ms or 2000 ms
    // after the start, however long the child really takes.
    clock_.Advance(c.output_after);
    auto runtime = pipeline_->runtimes[id];
    ASSERT_TRUE(AwaitInTest(io_, runtime->SendUserInputAsync("go")).value());
    // The output has to be noted before the child is told to exit, otherwise the exit could be
    // judged as that of an agent without output.
    ASSERT_TRUE(Drive([&] { return agent->has_received_output; }));
    ASSERT_TRUE(AwaitInTest(io_, runtime->SendUserInputAsync("end")).value());
    ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find(id) == nullptr && RunStopsOf(id) == 1; }));
    // Runs what is still ready, so that an unexpected failure report would be counted below.
    io_.poll();
    EXPECT_EQ(hub_->launch_failed.size(), c.failed_launch ? 1u : 0u);
    EXPECT_EQ(hub_->run_stops.back().second,
              (AgentRunStopped{.reason = "failed", .exit_code = 3, .daemon_instance_id = "instance-1"}));
  }
}

// With a redactor connected, the reason is the screen's text: escape
// sequences stripped, redacted, then cut to the last 500 UTF-16 units (the
// cap holds after a redaction that lengthened it). The capture file keeps
// the raw tail, owner-only.
TEST_F(AgentOrchestratorTest, StartupFailureReasonIsTheRedactedCappedScreen) {
  AgentOrchestratorOptions options = Options();
  Shared<TestFailedLaunches> records =
      MakeShared<TestFailedLaunches>(clock_, (root_ / "state" / "agents" / "failed").string());
  std::vector<std::string>& redactor_inputs = records->redactor_inputs;
  records->redact = [&](std::string_view text) {
    std::string redacted(text);
    // The search goes on from the replaced place; the replacement does not contain the searched
    // word, so the loop ends. Each hit grows the text from 6 to 18 characters.
    for (size_t at = redacted.find("secret"); at != std::string::npos; at = redacted.find("secret", at)) {
      redacted.replace(at, 6, "[redacted-by-test]");
    }
    return redacted;
  };
  failed_launches_ = records;
  Start(std::move(options));
  // Prints 700 x, then a bold token line. Without the escape sequences and the line end that is
  // 700 + 12 = 712 characters, more than the cap of 500.
  pipeline_->scripts["a1"] = {
      .text = "head -c 700 /dev/zero | tr '\\0' x; printf '\\033[1mTOKEN=secret\\033[0m\\n'; exit 3"};
  Launch(Command("a1", 1));
  ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find("a1") == nullptr && hub_->launch_failed.size() == 1; }));

  ASSERT_EQ(redactor_inputs.size(), 1u);
  // The text is already cut before redaction: 488 x and the 12 characters of TOKEN=secret.
  EXPECT_EQ(redactor_inputs[0].size(), 500u);
  EXPECT_TRUE(redactor_inputs[0].ends_with("xTOKEN=secret")) << redactor_inputs[0];
  const std::string& reason = hub_->launch_failed[0].reason;
  // Redaction makes the 500 characters 512, so the text is cut a second time from the front. What
  // stays is 476 x and the 24 characters of the redacted token, which is why the end survives
  // whole.
  EXPECT_EQ(reason.size(), 500u);
  EXPECT_TRUE(reason.starts_with("xxx")) << reason;
  EXPECT_TRUE(reason.ends_with("xTOKEN=[redacted-by-test]")) << reason;
  EXPECT_TRUE(log_.Contains("TOKEN=[redacted-by-test]"));
  EXPECT_FALSE(log_.Contains("secret"));

  const auto capture = root_ / "state" / "agents" / "failed" / (FailedLaunchLog::SafeName("a1") + ".log");
  ASSERT_TRUE(std::filesystem::exists(capture));
  EXPECT_EQ(std::filesystem::status(capture).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream file(capture);
  const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The capture holds both the redacted reason and the raw output, so the two searches expect
  // different forms of the same token.
  EXPECT_NE(content.find(reason), std::string::npos);
  EXPECT_NE(content.find("TOKEN=secret"), std::string::npos);
}

TEST_F(AgentOrchestratorTest, StopReportsTheRunOnceAndAnswersStopExecuted) {
  Start();
  Launch(Command("a1", 1));
  ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find("a1") != nullptr; }));
  // The stop shares the lane with the launch, so it takes the next sequence number, 2.
  Post(orchestrator_->Stops().HandleStopAgentV2(
      StopAgentV2{.agent_id = "a1", .epoch = "epoch-1", .seq = 2, .command_id = "cmd-2"}));
  ASSERT_TRUE(Drive([&] { return !hub_->unregistered.empty(); }));
  ASSERT_EQ(RunStopsOf("a1"), 1u);
  EXPECT_EQ(hub_->run_stops[0].second.reason, "user");
  // A stop that ends the child is a completed run; it is the run stop's reason, "user", that tells
  // it from a natural exit.
  EXPECT_EQ(hub_->statuses.back().status, "Completed");
  EXPECT_EQ(hub_->unregistered[0].stop_reason, "agent_stopped");
  EXPECT_EQ(pipeline_->runtimes["a1"]->graceful_requests, 1);
  ASSERT_TRUE(Drive([&] {
    return std::any_of(acks_.begin(), acks_.end(), [](const CommandAck& a) {
      return a.seq == 2 && a.outcome_kind == CommandOutcomeKind::kStopExecuted;
    });
  }));
}

TEST_F(AgentOrchestratorTest, StopOfUnknownOrInvalidIdIsExecutedQuietly) {
  Start();
  // An id in the form of a path is logged and dropped, yet acknowledged as executed just like a
  // stop for an unknown agent. Neither produces a run stop.
  Post(orchestrator_->Stops().HandleStopAgentV2(
      StopAgentV2{.agent_id = "../../etc", .epoch = "epoch-1", .seq = 1, .command_id = "c1"}));
  Post(orchestrator_->Stops().HandleStopAgentV2(
      StopAgentV2{.agent_id = "nobody", .epoch = "epoch-1", .seq = 2, .command_id = "c2"}));
  ASSERT_TRUE(Drive([&] {
    return std::count_if(acks_.begin(), acks_.end(),
                         [](const CommandAck& a) { return a.outcome_kind == CommandOutcomeKind::kStopExecuted; }) == 2;
  }));
  EXPECT_TRUE(log_.Contains("Ignoring a stop for an invalid agent id"));
  EXPECT_TRUE(hub_->run_stops.empty());
}

TEST_F(AgentOrchestratorTest, HungGracefulRequestFallsBackToTermination) {
  Start();
  // The runtime does not answer the graceful request, so only the time limit can move the stop on.
  pipeline_->scripts["a1"] = {.text = "while read l; do echo \"$l\"; done", .behaviour = {.graceful_answers = false}};
  Launch(Command("a1", 1));
  ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find("a1") != nullptr; }));
  // Taken before the stop is posted. A higher count later shows that the stop has set its timer;
  // advancing the clock earlier would pass 15 s that the timer does not see.
  const size_t waiting = clock_.WaiterCount();
  Post([](AgentOrchestrator* o) -> asio::awaitable<void> {
    co_await o->RunEnd().HandleStopAgent("a1");
  }(orchestrator_.get()));
  ASSERT_TRUE(Drive([&] { return clock_.WaiterCount() > waiting; }));
  clock_.Advance(15s);
  ASSERT_TRUE(Drive([&] { return !hub_->unregistered.empty(); }));
  EXPECT_TRUE(log_.Contains("Graceful /exit failed for agent a1; falling back to SIGTERM"));
  // Exactly one termination, with a grace of 10 s, follows the 15 s the request was given. The run
  // still counts as stopped by the user.
  EXPECT_EQ(pipeline_->runtimes["a1"]->terminate_graces, std::vector<std::chrono::nanoseconds>{10s});
  ASSERT_EQ(RunStopsOf("a1"), 1u);
  EXPECT_EQ(hub_->run_stops[0].second.reason, "user");
}

// Two stops of one agent overlap (a server stop and the stuck-start
// watchdog, say): the run is reported once, by the stop that ends last.
TEST_F(AgentOrchestratorTest, OverlappingStopsReportTheRunOnce) {
  Start();
  pipeline_->scripts["a1"] = {.text = "while read l; do echo \"$l\"; done", .behaviour = {.graceful_answers = false}};
  Launch(Command("a1", 1));
  ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find("a1") != nullptr; }));
  auto agent = orchestrator_->Table().Find("a1");
  int finished = 0;
  // Kept in a named variable because it captures the counter: the lambda object has to outlive
  // both coroutines started from it.
  auto stop = [&finished](AgentOrchestrator* o) -> asio::awaitable<void> {
    co_await o->RunEnd().HandleStopAgent("a1");
    ++finished;
  };
  const size_t waiting = clock_.WaiterCount();
  Post(stop(orchestrator_.get()));
  Post(stop(orchestrator_.get()));
  // Both wait out the graceful window of a child that does not answer.
  ASSERT_TRUE(Drive([&] { return agent->stops_in_flight.load() == 2 && clock_.WaiterCount() >= waiting + 2; }));
  // With both stops still waiting nothing may be reported yet, or the second stop would report the
  // run again.
  EXPECT_EQ(RunStopsOf("a1"), 0u);
  clock_.Advance(15s);
  ASSERT_TRUE(Drive([&] { return finished == 2 && !hub_->unregistered.empty(); }));
  // The count of stops in flight returns to zero, and both the run stop and the Completed status
  // are there once.
  EXPECT_EQ(agent->stops_in_flight.load(), 0);
  EXPECT_EQ(RunStopsOf("a1"), 1u);
  EXPECT_EQ(std::count_if(hub_->statuses.begin(), hub_->statuses.end(),
                          [](const auto& s) { return s.agent_id == "a1" && s.status == "Completed"; }),
            1);
}

// A child that ignores the graceful request and outlives its termination:
// reported Failed once, then held by the kill quarantine with its pid
// record kept.
TEST_F(AgentOrchestratorTest, SurvivingChildEndsInTheQuarantine) {
  Start();
  // The child ignores SIGTERM and echoes its input, and the runtime is set up to survive its
  // teardown as well.
  pipeline_->scripts["a1"] = {.text = "trap '' TERM; while read l; do echo \"$l\"; done",
                              .behaviour = {.graceful_answers = true, .survives_teardown = true}};
  Launch(Command("a1", 1));
  ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find("a1") != nullptr; }));
  auto agent = orchestrator_->Table().Find("a1");
  const int pid = agent->runtime->Pid();
  // The pid record is written by the test, so that the last check can show the clean-up left it in
  // place. It needs the start identity the launched agent already carries.
  ASSERT_TRUE(recovery_->Records()
                  .Write(AgentPidRecord{.agent_id = "a1",
                                        .pid = pid,
                                        .start_identity = *agent->start_identity,
                                        .identity_kind = PidIdentityKind::kPresent,
                                        .kind = "Default",
                                        .vendor = "test",
                                        .daemon_id = "d",
                                        .daemon_epoch = "epoch-1"})
                  .has_value());
  Post([](AgentOrchestrator* o) -> asio::awaitable<void> {
    co_await o->RunEnd().HandleStopAgent("a1");
  }(orchestrator_.get()));
  // The echo shows the graceful request arrived; then every window passes.
  ASSERT_TRUE(Drive([&] { return agent->output_buffer.Snapshot().find("exit") != std::string::npos; }));
  // Steps the clock through the graceful window and the waits after it until the agent has left
  // the table.
  ASSERT_TRUE(AdvanceUntil([&] { return orchestrator_->Table().Find("a1") == nullptr; }));
  EXPECT_TRUE(log_.Contains("Graceful /exit window of 15s elapsed for agent a1 without test exiting"));
  EXPECT_TRUE(log_.Contains("did not exit after a stop; reporting it Failed rather than Completed"));
  EXPECT_TRUE(log_.Contains("still alive after teardown"));
  ASSERT_EQ(RunStopsOf("a1"), 1u);
  // Although a stop was asked for, the reason is "failed", because the child was not seen to exit.
  EXPECT_EQ(hub_->run_stops[0].second.reason, "failed");
  EXPECT_EQ(hub_->statuses.back().status, "Failed");
  EXPECT_EQ(orchestrator_->Readings().ReadLiveness("a1"), AgentLiveness::kQuarantined);
  // The agent is out of the table, but its process still takes one place through the quarantine.
  EXPECT_EQ(orchestrator_->Admission().EffectiveCount(), 1);
  EXPECT_TRUE(recovery_->Records().Exists("a1"));
}

TEST_F(AgentOrchestratorTest, PrivateAgentIsNeverReported) {
  Start();
  pipeline_->scripts["p1"] = {.text = "exit 3", .is_private = true};
  Launch(Command("p1"));
  // The table has no such agent before the launch either, so the first condition is needed to show
  // that the launch took place. The status report is the one thing the hub gets.
  ASSERT_TRUE(Drive(
      [&] { return !pipeline_->launches.empty() && orchestrator_->Table().Find("p1") == nullptr && !hub_->reports.empty(); }));
  EXPECT_TRUE(hub_->launch_failed.empty());
  EXPECT_TRUE(hub_->statuses.empty());
  EXPECT_TRUE(hub_->run_stops.empty());
  EXPECT_TRUE(hub_->ended_sessions.empty());
  EXPECT_TRUE(hub_->unregistered.empty());
  EXPECT_EQ(hub_->reports.size(), 1u);
}

// The rows carry the agents' own activity clocks; the launch stage only
// while the agent is starting.
TEST_F(AgentOrchestratorTest, StatusRowsReadTheActivityClock) {
  Start();
  auto running = PutAgent("running", agent_status::kRunning);
  auto starting = PutAgent("starting", agent_status::kStarting);
  PutAgent("no-clock", agent_status::kRunning);
  for (const auto& agent : {running, starting}) {
    // The clock starts its sequence at 41, so the advance below must give the running agent a
    // higher number than the starting one.
    agent->activity_clock = std::make_shared<AgentActivityClock>(clock_, testing_support::UnwatchedActivity(), 41);
    agent->activity_clock->SetLaunchStage("spawned");
  }
  running->activity_clock->Advance();
  running->activity_clock->SetTurnInFlight(true);
  // Nothing happens after the last activity, so the running agent has been idle for these 1500 ms.
  clock_.Advance(1500ms);

  std::map<std::string, LiveAgentInfo> rows;
  // Gathered by id, so the checks do not depend on the order of the rows.
  for (auto& row : orchestrator_->Readings().BuildLiveAgents()) rows.emplace(row.id, row);
  ASSERT_EQ(rows.size(), 3u);
  const auto& run = rows.at("running");
  EXPECT_EQ(run.activity_seq, running->activity_clock->ActivitySeq());
  EXPECT_GT(run.activity_seq.value_or(0), 41u);
  EXPECT_EQ(run.idle_for_ms, 1500u);
  EXPECT_EQ(run.turn_in_flight, true);
  // The stage was set on this agent's clock as well; its row leaves it out because the agent is no
  // longer starting.
  EXPECT_EQ(run.launch_stage, std::nullopt);
  const auto& start = rows.at("starting");
  EXPECT_EQ(start.activity_seq, starting->activity_clock->ActivitySeq());
  EXPECT_LT(start.activity_seq, run.activity_seq);
  EXPECT_EQ(start.turn_in_flight, false);
  EXPECT_EQ(start.launch_stage, "spawned");
  const auto& none = rows.at("no-clock");
  // An agent without a clock leaves these fields unset, which is different from reporting zero.
  EXPECT_EQ(none.activity_seq, std::nullopt);
  EXPECT_EQ(none.idle_for_ms, std::nullopt);
  EXPECT_EQ(none.turn_in_flight, std::nullopt);
}

// Two terminal sessions attached for steering, as the registry lists them.
class ListedAttachedSessions final : public IAttachedSessions {
 public:
  boost::asio::awaitable<Result<void>> ReRegisterAsync() override { co_return Result<void>(); }
  // Listed out of alphabetical order, so the tests can tell that the order of the registry is
  // kept.
  std::vector<std::string> Ids() override { return {"mod-b", "mod-a"}; }
  std::vector<LiveAttachedSession> LiveSessions() const override {
    return {{"mod-b", json::DateTimeOffset::FromUnixNanos(1'000)}, {"mod-a", json::DateTimeOffset::FromUnixNanos(2'000)}};
  }
  bool Holds(const std::string& id) const override { return id == "mod-a" || id == "mod-b"; }
  // An empty answer means the id is not one of these sessions; true means the stop was taken, and
  // the id is recorded for the test.
  std::optional<bool> Stop(const std::string& id) override {
    if (!Holds(id)) return std::nullopt;
    stopped.push_back(id);
    return true;
  }
  bool TakeInput(const SendInputCommand&) override { return false; }

  std::vector<std::string> stopped;
};

TEST_F(AgentOrchestratorTest, AttachedSessionsAreListedAfterTheHostedAgentsAndAreStopTargets) {
  attached_sessions_ = MakeShared<ListedAttachedSessions>();
  Start();
  PutAgent("running", agent_status::kRunning);
  auto pending = orchestrator_->Admission().TrackPendingLaunch(PendingLaunch{.id = "pending"});
  // Hosted agents come first and attached sessions follow. The pending launch is missing here but
  // has a row below, between the two groups, which makes four rows.
  EXPECT_EQ(orchestrator_->Readings().LiveAgentIds(), (std::vector<std::string>{"running", "mod-b", "mod-a"}));
  const std::vector<LiveAgentInfo> rows = orchestrator_->Readings().BuildLiveAgents();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].id, "pending");
  EXPECT_EQ(rows[2], (LiveAgentInfo{.id = "mod-b", .kind = "Default", .created_at = json::DateTimeOffset::FromUnixNanos(1'000)}));
  EXPECT_EQ(rows[3].id, "mod-a");
  EXPECT_EQ(orchestrator_->StatusReport().BuildStatusReport(std::nullopt).live_agents, rows);
  // The command lane takes a stop for an attached session.
  EXPECT_TRUE(orchestrator_->Records().IsKnownStopTarget("mod-a"));
  EXPECT_FALSE(orchestrator_->Records().IsKnownStopTarget("mod-c"));
}

TEST_F(AgentOrchestratorTest, TheServersStopsOfAnAttachedSessionReachItThroughTheCommandLane) {
  Shared<ListedAttachedSessions> attached = MakeShared<ListedAttachedSessions>();
  attached_sessions_ = attached;
  Start();
  Post(orchestrator_->Stops().HandleStopAgentV2(StopAgentV2{.agent_id = "mod-a", .epoch = "epoch-1", .seq = 1, .command_id = "c1"}));
  Post(orchestrator_->Stops().HandleUnsequencedStopAgent("mod-b"));
  ASSERT_TRUE(Drive([&] { return attached->stopped.size() == 2; }));
  // One stop goes over the lane and the other does not, so they may arrive in either order.
  std::sort(attached->stopped.begin(), attached->stopped.end());
  EXPECT_EQ(attached->stopped, (std::vector<std::string>{"mod-a", "mod-b"}));
  ASSERT_TRUE(Drive([&] {
    return std::any_of(acks_.begin(), acks_.end(), [](const CommandAck& a) {
      return a.seq == 1 && a.outcome_kind == CommandOutcomeKind::kStopExecuted;
    });
  }));
  EXPECT_TRUE(hub_->run_stops.empty()) << "no hosted agent was stopped";
}

TEST_F(AgentOrchestratorTest, StatusReportRowsAndOrdering) {
  Start();
  PutAgent("running", agent_status::kRunning)->kind = LaunchKind::kReview;
  PutAgent("done", agent_status::kCompleted);
  PutAgent("private", agent_status::kRunning)->is_private = true;
  PutAgent("refused", agent_status::kRunning)->registration_refused = true;
  PutAgent("starting", agent_status::kStarting);
  // A pending launch whose id is already in the table must not add a second row.
  auto pending_both = orchestrator_->Admission().TrackPendingLaunch(PendingLaunch{.id = "running"});
  auto pending =
      orchestrator_->Admission().TrackPendingLaunch(PendingLaunch{.id = "pending", .kind = LaunchKind::kReviewFlow});
  // The completed, the private and the refused agent are all left out.
  EXPECT_EQ(orchestrator_->Readings().LiveAgentIds(), (std::vector<std::string>{"running", "starting"}));
  std::vector<std::string> rows;
  for (const auto& row : orchestrator_->Readings().BuildLiveAgents()) rows.push_back(row.id + ":" + row.kind);
  EXPECT_EQ(rows, (std::vector<std::string>{"running:Review", "starting:Default", "pending:ReviewFlow"}));
  pending.reset();
  EXPECT_EQ(orchestrator_->Readings().BuildLiveAgents().size(), 2u);

  Post(orchestrator_->StatusReport().SendDaemonStatusReportOnceAsync("A"));
  Post(orchestrator_->StatusReport().SendDaemonStatusReportOnceAsync("B"));
  ASSERT_TRUE(Drive([&] { return hub_->reports.size() == 2; }));
  EXPECT_EQ(hub_->reports[0].echo_nonce, "A");
  EXPECT_EQ(hub_->reports[1].echo_nonce, "B");
  // The four are running, private, refused and starting; the completed agent does not count.
  EXPECT_EQ(hub_->reports[0].active_count, 4) << "private and refused agents are active too";
  EXPECT_EQ(hub_->reports[0].epoch, "epoch-1");

  // A send that never completes frees the gate after 30 s.
  hub_->hang_reports = true;
  // The hub records C and then leaves the send hanging, so C is the third report, and D can follow
  // only once the 30 s limit lets the gate go.
  Post(orchestrator_->StatusReport().SendDaemonStatusReportOnceAsync("C"));
  Post(orchestrator_->StatusReport().SendDaemonStatusReportOnceAsync("D"));
  ASSERT_TRUE(Drive([&] { return hub_->reports.size() == 3; }));
  io_.poll();
  EXPECT_EQ(hub_->reports.size(), 3u) << "D waits for the ordering gate";
  clock_.Advance(30s);
  ASSERT_TRUE(Drive([&] { return hub_->reports.size() == 4; }));
  EXPECT_EQ(hub_->reports[3].echo_nonce, "D");
  EXPECT_TRUE(log_.Contains("DaemonStatusReport send did not complete within 30s"));
}

TEST_F(AgentOrchestratorTest, ReportsAskedForWhileOneWaitsToBeBuiltShareIt) {
  Start();
  // One processed command, so that each report is followed by its
  // acknowledgement once more.
  Post(orchestrator_->Stops().HandleStopAgentV2(StopAgentV2{.agent_id = "nobody", .epoch = "epoch-1", .seq = 1, .command_id = "c1"}));
  auto processed_acks = [&] {
    return std::count_if(acks_.begin(), acks_.end(), [](const CommandAck& a) { return a.seq == 1 && a.state == CommandAckState::kProcessed; });
  };
  ASSERT_TRUE(Drive([&] { return processed_acks() == 1; }));
  DaemonStatusReporter& status = orchestrator_->StatusReport();
  int finished = 0;
  // Posts a request and counts its end. The inner lambda captures nothing and gets everything as
  // parameters, because it is gone before the coroutine runs.
  auto request = [&](std::optional<std::string> nonce) {
    Post([](DaemonStatusReporter& status, std::optional<std::string> nonce, int& finished) -> asio::awaitable<void> {
      co_await status.SendDaemonStatusReportOnceAsync(std::move(nonce));
      ++finished;
    }(status, std::move(nonce), finished));
  };

  // Three stages of one turn of the loop: one report, one re-delivery.
  for (int i = 0; i < 3; ++i) request(std::nullopt);
  ASSERT_TRUE(Drive([&] { return finished == 3; }));
  io_.poll();
  EXPECT_EQ(hub_->reports.size(), 1u);
  // One processed acknowledgement came from the command and one follows the single report, 1 + 1 =
  // 2. Three reports would have given 4.
  EXPECT_EQ(processed_acks(), 2);

  // While a report is on its way, the requests behind it share the next
  // one, which reads the table once its turn comes; a request with a nonce
  // still gets its own.
  hub_->hang_reports = true;
  request(std::nullopt);
  ASSERT_TRUE(Drive([&] { return hub_->reports.size() == 2; }));
  request(std::nullopt);
  request(std::nullopt);
  request("N");
  request(std::nullopt);
  io_.poll();
  // Added after the last request, so finding it in the shared report shows that the table is read
  // when the report is built, not when it is asked for.
  auto late = orchestrator_->Admission().TrackPendingLaunch(PendingLaunch{.id = "late"});
  EXPECT_EQ(hub_->reports.size(), 2u);
  EXPECT_EQ(finished, 3);
  // Switched off before the release, otherwise the reports that follow would hang too.
  hub_->hang_reports = false;
  hub_->ReleaseHung();
  // Three requests had finished before, one was on its way and four waited behind it: 3 + 1 + 4 =
  // 8.
  ASSERT_TRUE(Drive([&] { return finished == 8; }));
  io_.poll();
  // The first report, the one that hung, the shared one and the one with a nonce. The request made
  // after the nonce joins the shared report ahead of it.
  ASSERT_EQ(hub_->reports.size(), 4u);
  EXPECT_EQ(hub_->reports[2].echo_nonce, std::nullopt);
  ASSERT_EQ(hub_->reports[2].live_agents.size(), 1u) << "read after the last request";
  EXPECT_EQ(hub_->reports[2].live_agents[0].id, "late");
  EXPECT_EQ(hub_->reports[3].echo_nonce, "N");
  EXPECT_EQ(processed_acks(), 5) << "once after each report sent";
}

TEST_F(AgentOrchestratorTest, HarnessInventoryIsEvaluatedOncePerSixHours) {
  inventory_->fail = true;
  Start();
  orchestrator_->StatusReport().RefreshHarnessInventoryIfStale();
  EXPECT_EQ(orchestrator_->StatusReport().CurrentHarnessInventory(), std::nullopt);
  inventory_->fail = false;
  orchestrator_->StatusReport().RefreshHarnessInventoryIfStale();  // a failure is retried at once
  // The inventory is fresh now, so this call does not evaluate it, and neither does the one 5 h 59
  // min later. The count of 2 is the failure and its retry.
  orchestrator_->StatusReport().RefreshHarnessInventoryIfStale();
  clock_.Advance(5h + 59min);
  orchestrator_->StatusReport().RefreshHarnessInventoryIfStale();
  EXPECT_EQ(inventory_->evaluations, 2);
  // Completes exactly six hours since the successful evaluation, at which point the inventory
  // counts as stale.
  clock_.Advance(1min);
  orchestrator_->StatusReport().RefreshHarnessInventoryIfStale();
  EXPECT_EQ(inventory_->evaluations, 3);
  EXPECT_NE(orchestrator_->StatusReport().CurrentHarnessInventory(), std::nullopt);
}

TEST_F(AgentOrchestratorTest, DisposalStopsAgentsReportsThemAndRunsOnce) {
  Start();
  Launch(Command("a1", 1));
  Launch(Command("a2", 2));
  // The lane runs the launches in order, so finding the second agent means that the first has been
  // launched as well.
  ASSERT_TRUE(Drive([&] { return orchestrator_->Table().Find("a2") != nullptr; }));
  // Holds a share of the runtime, so it can still be examined after the table has let the agent
  // go.
  auto runtime = pipeline_->runtimes["a1"];
  Dispose();
  EXPECT_EQ(orchestrator_->Table().Agents().size(), 0u);
  EXPECT_EQ(runtime->disposals, 1);
  EXPECT_TRUE(runtime->HasExited());
  EXPECT_FALSE(log_.Contains("dispose step"));
  // Shutdown skips the session end and unregistration.
  EXPECT_TRUE(hub_->unregistered.empty());
  // The log is the measure for the second disposal: a repeated step would add an entry.
  const size_t entries = log_.Entries().size();
  Dispose();
  EXPECT_EQ(log_.Entries().size(), entries) << "a second disposal does nothing";
}

TEST_F(AgentOrchestratorTest, FailingShutdownReportStillRunsTheClosingSteps) {
  Start();
  // Reaped inside its launch window: the stop leaves its status alone, so
  // the shutdown report covers it.
  auto runtime = MakeShared<orchestrator_testing::ExitedRuntime>();
  runtime->verdict = TerminationVerdict{.reason = "mcp_violation", .reaped_inside_launch_window = true};
  auto agent = PutAgent("a1", agent_status::kRunning, runtime);
  hub_->fail_shutdown_reports = true;
  bool failed = false;
  // Awaits DisposeAsync itself, because the fixture's Dispose would swallow the exception the test
  // is looking for.
  AwaitInTest(io_, [](AgentOrchestrator* o, bool& failed) -> asio::awaitable<bool> {
    try {
      co_await o->DisposeAsync();
    } catch (const std::exception&) {
      failed = true;
    }
    co_return true;
  }(orchestrator_.get(), failed));
  EXPECT_TRUE(failed);
  EXPECT_EQ(orchestrator_->Table().Find("a1"), agent) << "the clean-ups are skipped";
  // The skipped clean-up left the agent in the table, so the test takes it out before TearDown
  // disposes again.
  orchestrator_->Table().Unpublish("a1");
}

}  // namespace
}  // namespace drav
