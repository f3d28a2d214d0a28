#include "daemon/vendors/antigravity/antigravity_hosted_agent_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/acp_activity_doubles.h"
#include "tests/support/agy_turn_doubles.h"
#include "tests/support/manual_clock.h"
#include "tests/support/manual_loop.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using State = AntigravityHostedAgentRuntime::State;
using testing_support::FakeAgySpawner;
using testing_support::FakeAgyTurn;

constexpr std::string_view kInitC1 = R"({"event":"init","conversation_id":"c1","init":{"cwd":"/w/tree"}})";
std::string ResultLine(std::string_view status) {
  return R"({"event":"result","result":{"status":")" + std::string(status) + R"("}})";
}

// The runtime over scripted turn children, on the manual clock: every wait
// of the runtime (spawn and turn deadlines, the 5 s exit wait, the dispose
// budget) comes due as the loop drives the clock.
class AntigravityHostedAgentRuntimeTest : public ::testing::Test {
 protected:
  ~AntigravityHostedAgentRuntimeTest() override {
    if (runtime_) loop_.Drive(runtime_->DisposeAsync());
  }

  void Build(AntigravityRuntimeSetup setup = {}) {
    setup.agent_id = "a1";
    setup.model = "gemini-3";
    setup.cwd = "/w";
    runtime_ = std::make_shared<AntigravityHostedAgentRuntime>(io_.get_executor(), spawner_, Logger("agy-runtime-test"),
                                                               clock_, activity_, disposal_, std::move(setup));
  }
  std::shared_ptr<FakeAgyTurn> Child(pid_t pid) {
    auto child = std::make_shared<FakeAgyTurn>(io_.get_executor(), clock_, pid);
    spawner_->Queue({.child = child});
    return child;
  }
  // A child that reports its conversation and ends its turn with `status`.
  std::shared_ptr<FakeAgyTurn> FinishedTurn(pid_t pid, std::string_view init, std::string_view status) {
    std::shared_ptr<FakeAgyTurn> child = Child(pid);
    if (!init.empty()) child->Print(std::string(init));
    child->Print(ResultLine(status));
    child->Exit(0);
    return child;
  }
  void Send(const std::string& text) {
    Result<InputWrite> queued = runtime_->EnqueueTurn(text, false, std::nullopt);
    ASSERT_TRUE(queued) << queued.error().message;
  }
  void Idle() {
    loop_.Drive([](AntigravityHostedAgentRuntime& runtime) -> asio::awaitable<void> {
      co_await runtime.WaitForTurnIdleAsync(CancelToken{});
    }(*runtime_));
    loop_.Settle();
  }
  void Terminate() { loop_.Drive(runtime_->TerminateAsync(std::nullopt)); }
  std::vector<AcpEventEnvelope> Envelopes() {
    std::vector<AcpEventEnvelope> out;
    while (std::optional<AcpEventEnvelope> envelope = runtime_->TryReadEnvelope()) out.push_back(std::move(*envelope));
    return out;
  }
  std::vector<std::string> Kinds() {
    std::vector<std::string> kinds;
    for (const AcpEventEnvelope& envelope : Envelopes()) kinds.push_back(envelope.kind);
    return kinds;
  }
  Result<Done> Barrier() { return loop_.Drive(runtime_->ConversationIdBarrier().Wait()); }

  asio::io_context io_;
  testing_support::ManualClock clock_;
  testing_support::ManualLoop loop_{io_, clock_, testing_support::ManualLoop::Outside::kNothing};
  Shared<FakeAgySpawner> spawner_ = MakeShared<FakeAgySpawner>(io_.get_executor());
  Shared<testing_support::RecordingAcpActivity> activity_ = MakeShared<testing_support::RecordingAcpActivity>();
  Shared<testing_support::RecordingAcpPidRecord> pid_record_ = MakeShared<testing_support::RecordingAcpPidRecord>();
  Shared<testing_support::CountingAgyDisposal> disposal_ = MakeShared<testing_support::CountingAgyDisposal>();
  std::shared_ptr<AntigravityHostedAgentRuntime> runtime_;
};

TEST_F(AntigravityHostedAgentRuntimeTest, TurnsCarryTheFirstInitsConversationAndFoldTheirStreams) {
  Build();
  std::shared_ptr<FakeAgyTurn> first = Child(101);
  first->Print(std::string(kInitC1));
  first->Print("plain text the reader skips");
  first->Print(R"({"event":"step_update","step_update":{"step_index":0,"text_delta":"hi","state":"DONE"}})");
  first->Print(ResultLine("SUCCESS"));
  first->Exit(0);
  Send("one");
  ASSERT_TRUE(Barrier());
  Idle();
  EXPECT_EQ(runtime_->CurrentState(), State::kIdle);
  EXPECT_FALSE(runtime_->HasExited());
  EXPECT_EQ(runtime_->ExitCode(), std::nullopt);
  EXPECT_EQ(runtime_->AcpSessionId(), "c1");
  EXPECT_EQ(runtime_->Cwd(), "/w/tree");

  FinishedTurn(102, R"({"event":"init","conversation_id":"c1"})", "SUCCESS");
  Send("two");
  Idle();
  EXPECT_EQ(spawner_->spawned, (std::vector<FakeAgySpawner::Spawned>{{"one", std::nullopt}, {"two", "c1"}}));
  const std::vector<AcpEventEnvelope> envelopes = Envelopes();
  std::vector<std::string> kinds;
  for (const AcpEventEnvelope& envelope : envelopes) kinds.push_back(envelope.kind);
  // "session_started" once per runtime, though both turns reported an init.
  EXPECT_EQ(kinds, (std::vector<std::string>{"user_message", "session_started", "assistant_text", "user_message"}));
  EXPECT_EQ(envelopes[0].text, "one");
  EXPECT_TRUE(envelopes[0].timestamp_iso.has_value());
  EXPECT_EQ(envelopes[1].raw_session_id, "c1");
  EXPECT_EQ(envelopes[1].model, "gemini-3");
  EXPECT_EQ(activity_->stages, (std::vector<std::string>{"spawned", "session_created"}));
  EXPECT_EQ(activity_->turns, (std::vector<bool>{true, false, true, false}));
}

TEST_F(AntigravityHostedAgentRuntimeTest, AResumedAgentsFirstTurnAlreadyCarriesItsConversation) {
  Build({.resume_session_id = "earlier"});
  FinishedTurn(101, R"({"event":"init","conversation_id":"earlier"})", "SUCCESS");
  Send("again");
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(spawner_->spawned, (std::vector<FakeAgySpawner::Spawned>{{"again", "earlier"}}));
}

TEST_F(AntigravityHostedAgentRuntimeTest, AChangedConversationIdStopsReadingAndEndsTheAgent) {
  Build();
  FinishedTurn(101, kInitC1, "SUCCESS");
  Send("one");
  Idle();
  std::shared_ptr<FakeAgyTurn> second = Child(102);
  second->Print(R"({"event":"init","conversation_id":"c2"})");
  second->Print(R"({"event":"step_update","step_update":{"step_index":0,"text_delta":"never","state":"DONE"}})");
  Send("two");
  Idle();
  EXPECT_EQ(runtime_->CurrentState(), State::kTerminal);
  EXPECT_EQ(runtime_->ExitCode(), 1);
  EXPECT_EQ(second->terminate_waits.front(), 5s);
  for (const AcpEventEnvelope& envelope : Envelopes()) EXPECT_NE(envelope.text, "never");
}

TEST_F(AntigravityHostedAgentRuntimeTest, TheExitCodeFollowsTheLastResultOrTheChildsExit) {
  struct Case {
    std::string name;
    std::optional<std::string> status;  // none: the turn ends without a result
    int child_exit;
    int exit_code;
    State state_after_turn;
  };
  const Case cases[] = {
      {"SUCCESS in any case", "success", 0, 0, State::kIdle},
      {"another status", "FAILED", 0, 1, State::kIdle},
      {"an empty status", "", 0, 1, State::kIdle},
      {"no result, exit 3", std::nullopt, 3, 3, State::kTerminal},
      {"no result, exit 0", std::nullopt, 0, 1, State::kTerminal},
  };
  for (const Case& c : cases) {
    spawner_ = MakeShared<FakeAgySpawner>(io_.get_executor());
    Build();
    std::shared_ptr<FakeAgyTurn> child = Child(101);
    child->Print(std::string(kInitC1));
    if (c.status) child->Print(ResultLine(*c.status));
    child->Exit(c.child_exit);
    Send("go");
    Idle();
    EXPECT_EQ(runtime_->CurrentState(), c.state_after_turn) << c.name;
    Terminate();
    EXPECT_TRUE(runtime_->HasExited()) << c.name;
    EXPECT_EQ(runtime_->ExitCode(), c.exit_code) << c.name;
    loop_.Drive(runtime_->DisposeAsync());
  }
}

TEST_F(AntigravityHostedAgentRuntimeTest, TerminatingBeforeAnyTurnEndedGivesZeroAndFailsQueuedSenders) {
  Build();
  std::shared_ptr<FakeAgyTurn> stalled = Child(101);
  Send("first");
  Result<InputWrite> waiting = runtime_->EnqueueTurn("second", true, std::nullopt);
  ASSERT_TRUE(waiting);
  loop_.Settle();
  EXPECT_EQ(runtime_->Pid(), 101);
  Terminate();
  EXPECT_EQ(runtime_->ExitCode(), 0);
  EXPECT_TRUE(stalled->HasExited());
  const Result<Done> written = loop_.Drive(waiting->Wait());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "Antigravity runtime is terminal; this input was never delivered.");
  // The barrier says why no conversation will come.
  const Result<Done> barrier = Barrier();
  ASSERT_FALSE(barrier);
  EXPECT_EQ(barrier.error().message, "Antigravity runtime went terminal before establishing a conversation id.");
  const Result<InputWrite> late = runtime_->EnqueueTurn("late", false, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(RuntimeStartReason::kInputNotAdmitted));
  EXPECT_EQ(late.error().message, "Antigravity runtime is terminal; this input was dropped.");
}

TEST_F(AntigravityHostedAgentRuntimeTest, AFullQueueRefusesTheNewestAndTellsTheTranscript) {
  Build();
  Child(101);  // stalls: prints nothing, never exits
  Send("busy");
  loop_.Settle();
  for (int i = 0; i < 64; ++i) Send("queued " + std::to_string(i));
  Kinds();
  for (int refusal = 1; refusal <= 2; ++refusal) {
    const Result<InputWrite> refused = runtime_->EnqueueTurn("one too many", false, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(RuntimeStartReason::kInputNotAdmitted));
    EXPECT_EQ(refused.error().message,
              "Antigravity pending-turns queue is full (capacity 64); this input was not queued.");
    const std::vector<AcpEventEnvelope> notes = Envelopes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, "system_note");
    EXPECT_EQ(notes[0].text,
              "Your message was not delivered — this agent's input queue is full (64 waiting) while it works through "
              "an earlier message. Send it again once it catches up.");
  }
  // A waiting sender sees its refusal as the fault of its write.
  const Result<InputWrite> waiting = runtime_->EnqueueTurn("waits", true, std::nullopt);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->IsFaulted());
}

TEST_F(AntigravityHostedAgentRuntimeTest, AFirstTurnWithAResultButNoInitFaultsTheBarrierAndStaysUsable) {
  Build();
  FinishedTurn(101, "", "SUCCESS");
  Send("one");
  const Result<Done> barrier = Barrier();
  ASSERT_FALSE(barrier);
  EXPECT_EQ(barrier.error().message,
            "Antigravity: this turn ended without the runtime ever resolving a conversation id from an `init` event.");
  Idle();
  EXPECT_EQ(runtime_->CurrentState(), State::kIdle);
}

TEST_F(AntigravityHostedAgentRuntimeTest, SpawnFailuresAndDeadlinesEndTheAgentAndTellTheSender) {
  struct Case {
    std::string name;
    FakeAgySpawner::Outcome outcome;
    std::string message;
  };
  const Case cases[] = {
      {"the spawn fails",
       {.failure = Error::Make("invalid_operation", "antigravity_turn_spawn_failed: 'agy' did not start")},
       "antigravity_turn_spawn_failed: 'agy' did not start"},
      {"the first spawn misses the launch deadline",
       {},
       "Antigravity: turn 1's process did not spawn within the launch deadline."},
  };
  for (const Case& c : cases) {
    spawner_ = MakeShared<FakeAgySpawner>(io_.get_executor());
    spawner_->Queue(c.outcome);
    Build({.launch_deadline = 3s});
    const Result<InputWrite> written = runtime_->EnqueueTurn("go", true, std::nullopt);
    ASSERT_TRUE(written);
    const Result<Done> done = loop_.Drive(written->Wait());
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message, c.message) << c.name;
    loop_.Settle();
    EXPECT_EQ(runtime_->CurrentState(), State::kTerminal) << c.name;
    EXPECT_EQ(runtime_->ExitCode(), 1) << c.name;
    loop_.Drive(runtime_->DisposeAsync());
  }
}

TEST_F(AntigravityHostedAgentRuntimeTest, ATurnPastItsDeadlineIsKilledAndEndsTheAgent) {
  Build({.turn_deadline = 10s});
  std::shared_ptr<FakeAgyTurn> stalled = Child(101);
  stalled->Print(std::string(kInitC1));
  Send("go");
  ASSERT_TRUE(Barrier());
  Idle();
  EXPECT_EQ(runtime_->CurrentState(), State::kTerminal);
  EXPECT_EQ(runtime_->ExitCode(), 1);
  EXPECT_TRUE(stalled->HasExited());
  EXPECT_EQ(stalled->terminate_waits.front(), 5s);
}

TEST_F(AntigravityHostedAgentRuntimeTest, PidRecordsFollowEachChildOnceTheLaunchHandedOverTheAgentsRecord) {
  Build();
  // Started before the launch wrote the record: no record for it, but its
  // confirmed exit clears the record once it is known.
  std::shared_ptr<FakeAgyTurn> first = Child(101);
  first->Print(std::string(kInitC1));
  Send("one");
  ASSERT_TRUE(Barrier());
  runtime_->AssignPidRecord(pid_record_);
  first->Print(ResultLine("SUCCESS"));
  first->Exit(0);
  Idle();
  EXPECT_TRUE(pid_record_->pids.empty());
  EXPECT_EQ(pid_record_->clears, 1);

  FinishedTurn(102, kInitC1, "SUCCESS");
  Send("two");
  Idle();
  EXPECT_EQ(pid_record_->pids, (std::vector<pid_t>{102}));
  EXPECT_EQ(pid_record_->clears, 2);

  // A child that closes its output but outlives the reaping keeps its record.
  std::shared_ptr<FakeAgyTurn> lingering = Child(103);
  lingering->survives_kill = true;
  lingering->Print(ResultLine("SUCCESS"));
  lingering->EndOutput();
  Send("three");
  Idle();
  EXPECT_EQ(lingering->terminate_waits, (std::vector<std::chrono::nanoseconds>{2s}));
  EXPECT_EQ(pid_record_->clears, 2);
  loop_.Drive(runtime_->DisposeAsync());
  // Disposal withholds the home's removal while a child may live.
  EXPECT_EQ(disposal_->calls, 0);
}

class RefusingPidRecord final : public IAcpPidRecord {
 public:
  Result<void> Record(pid_t) override { return Error::Make("io", "disk full"); }
  void Clear() override { ++clears; }
  int clears = 0;
};

TEST_F(AntigravityHostedAgentRuntimeTest, ARefusedPidRecordFailsTheTurnAndKillsItsChild) {
  Shared<RefusingPidRecord> refusing = MakeShared<RefusingPidRecord>();
  Build();
  runtime_->AssignPidRecord(refusing);
  std::shared_ptr<FakeAgyTurn> child = Child(101);
  const Result<InputWrite> written = runtime_->EnqueueTurn("go", true, std::nullopt);
  ASSERT_TRUE(written);
  const Result<Done> done = loop_.Drive(written->Wait());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "disk full");
  loop_.Settle();
  EXPECT_TRUE(child->HasExited());
  EXPECT_EQ(runtime_->ExitCode(), 1);
  EXPECT_EQ(refusing->clears, 1);
}

TEST_F(AntigravityHostedAgentRuntimeTest, AChildThatArrivesAfterATerminateIsKilledAndItsSenderReleased) {
  Build();
  auto late = std::make_shared<FakeAgyTurn>(io_.get_executor(), clock_, 101);
  spawner_->Queue({.child = late, .ignore_cancel = true});
  const Result<InputWrite> written = runtime_->EnqueueTurn("go", true, std::nullopt);
  ASSERT_TRUE(written);
  loop_.Settle();
  Terminate();
  spawner_->Release();
  EXPECT_TRUE(loop_.Drive(written->Wait()));
  loop_.Settle();
  EXPECT_TRUE(late->HasExited());
  EXPECT_EQ(late->disposals, 1);
  loop_.Drive(runtime_->DisposeAsync());
  EXPECT_EQ(disposal_->calls, 1);
}

TEST_F(AntigravityHostedAgentRuntimeTest, DisposalRemovesTheHomeOnceEveryChildIsGoneAndOnlyOnce) {
  struct Case {
    std::string name;
    bool survives_kill;
    int calls;
  };
  for (const Case& c : {Case{"the child dies", false, 1}, Case{"the child survives the kill", true, 0}}) {
    spawner_ = MakeShared<FakeAgySpawner>(io_.get_executor());
    disposal_ = MakeShared<testing_support::CountingAgyDisposal>();
    Build();
    std::shared_ptr<FakeAgyTurn> child = Child(101);
    child->survives_kill = c.survives_kill;
    Send("go");
    loop_.Settle();
    loop_.Drive(runtime_->DisposeAsync());
    loop_.Drive(runtime_->DisposeAsync());
    EXPECT_EQ(disposal_->calls, c.calls) << c.name;
  }
}

TEST_F(AntigravityHostedAgentRuntimeTest, TheSurfacesWithoutAChannelNeverFail) {
  Build();
  EXPECT_EQ(runtime_->Vendor(), "antigravity");
  static_assert(!std::derived_from<AntigravityHostedAgentRuntime, IAgentTerminal>,
                "an Antigravity agent has no terminal");
  EXPECT_TRUE(loop_.Drive(runtime_->SendSpecialKeyAsync("escape")));
  loop_.Drive(runtime_->RequestGracefulStopAsync());
  const Clock::SteadyTime before = clock_.SteadyNow();
  loop_.Drive(runtime_->WaitForExitAsync(1s));
  EXPECT_GE(clock_.SteadyNow() - before, 1s);
  EXPECT_FALSE(runtime_->HasExited());
}

}  // namespace
}  // namespace drav
