/*
 * Drives CodexTurnInputDispatcher on an io_context with a request double that holds every call
 * until the test answers it. Most cases are scripts of steps (queue, answer, fail, turn
 * notification), and after each step the loop runs its ready handlers, so the order of events is
 * exact. The checks then compare the requests sent, the current turn id and the completions handed
 * out at queueing. Further tests cover sealing, teardown, cancellation and a throwing activity
 * callback. The last two tests use CodexSubmittedInputs on a manual clock, which matches echoed
 * user messages to the dispatches they came from.
 */
#include "daemon/vendors/codex/codex_turn_input_dispatcher.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/vendors/codex/codex_rpc_error.h"
#include "daemon/vendors/codex/codex_submitted_inputs.h"
#include "tests/support/acp_activity_doubles.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::RunOnLoop;
using testing_support::RunReadyHandlers;

// Holds every request until the test answers it, oldest first.
class HeldTurnRequests final : public ICodexTurnRequests, public ICodexCompactionRequests {
 public:
  explicit HeldTurnRequests(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  asio::awaitable<Result<CodexTurnStart>> StartTurnAsync(std::string text, CancelToken cancel) override {
    // The prefix makes the kind of request visible in the sent list, so one string comparison
    // covers both the choice of request and its text.
    co_return co_await Hold("start:" + text, cancel);
  }
  asio::awaitable<Result<void>> SteerTurnAsync(std::string turn_id, std::string text, CancelToken cancel) override {
    // Steers and compactions share the queue of held starts, so their answers arrive as a
    // CodexTurnStart too. Its value is dropped here and only an error is passed on.
    Result<CodexTurnStart> answer = co_await Hold("steer:" + turn_id + ":" + text, cancel);
    if (!answer) co_return answer.error();
    co_return Result<void>();
  }
  asio::awaitable<Result<void>> CompactThreadAsync(CancelToken cancel) override {
    Result<CodexTurnStart> answer = co_await Hold("compact", cancel);
    if (!answer) co_return answer.error();
    co_return Result<void>();
  }

  // Answers the oldest request still held.
  void Answer(Result<CodexTurnStart> answer) {
    // A failed assertion returns from this helper only; the calling test goes on and also reports
    // its own mismatches.
    ASSERT_FALSE(held.empty()) << "no request is held";
    Completion<CodexTurnStart> call = held.front();
    held.pop_front();
    // This sets a copy of the completion that Hold waits on. It works because the copies share one
    // result.
    call.TrySet(std::move(answer));
  }

  std::vector<std::string> sent;
  std::deque<Completion<CodexTurnStart>> held;

 private:
  asio::awaitable<Result<CodexTurnStart>> Hold(std::string what, CancelToken cancel) {
    // Recorded before the wait, so a request counts as sent even if it is never answered.
    sent.push_back(std::move(what));
    Completion<CodexTurnStart> call(executor_);
    held.push_back(call);
    // A cancelled wait leaves its entry in the held queue. A test that cancels must pop that entry
    // itself before it calls Answer, or the answer goes to the dead request.
    co_return co_await call.Wait(cancel);
  }
  asio::any_io_executor executor_;
};

// One event of a sequence, and what the test does for it.
struct DispatchStep {
  enum Kind { kInput, kCompact, kAnswer, kFail, kStarted, kCompleted } kind;
  std::string text;  // the input's text; the answered turn id; a notification's turn id ("" = none)
  std::optional<std::string> status = std::nullopt;  // kAnswer: the start's status
  int rpc_code = 0;                                  // kFail
};

DispatchStep QueueInput(std::string text) { return {DispatchStep::kInput, std::move(text)}; }
DispatchStep QueueCompaction() { return {DispatchStep::kCompact, ""}; }
DispatchStep TurnStarted(std::string id) { return {DispatchStep::kStarted, std::move(id)}; }
DispatchStep TurnCompleted(std::string id = "") { return {DispatchStep::kCompleted, std::move(id)}; }
// The default status leaves the turn running, so the next input is steered into it. With
// "completed" the turn is already over when the answer arrives, and the next input starts a new
// one.
DispatchStep AnswerStart(std::string id, std::string status = "inProgress") {
  return {DispatchStep::kAnswer, std::move(id), std::move(status)};
}
// Used for steers and compactions, whose answers carry no turn id.
DispatchStep AnswerDone() { return {DispatchStep::kAnswer, ""}; }
// The code decides what follows a refused steer: after -32600 the same text is sent again as a
// start, while after -32603 the input fails and the turn stays current.
DispatchStep FailRequest(int code) { return {DispatchStep::kFail, "", std::nullopt, code}; }

// The order of the members matters: the dispatcher holds references to the requests and the
// activity, and its work runs on io, so it is declared after them and destroyed before them.
struct DispatcherFixture {
  asio::io_context io;
  HeldTurnRequests requests{io.get_executor()};
  testing_support::RecordingAcpActivity activity;
  CancelSource lifetime;
  CodexTurnInputDispatcher dispatcher;
  // Per queued input or compaction, in queue order.
  std::vector<Completion<Done>> accepted;
  // Filled by compactions only, so its indexes do not line up with those of accepted, which counts
  // inputs and compactions together.
  std::vector<Completion<Done>> finished;

  // Without a compaction argument the held requests take compactions as well, so these appear in
  // the same sent list and in order with the turns.
  explicit DispatcherFixture(bool sealed = false, ICodexCompactionRequests* compaction = nullptr)
      : dispatcher(io.get_executor(), requests, compaction ? *compaction : requests, activity,
                   Logger("codex-dispatch-test"), lifetime.Token(), sealed) {}
  ~DispatcherFixture() {
    // Cases may end with requests still held. Faulting settles what is pending, and the loop then
    // runs until StopAsync has finished, all while the members it uses still exist.
    dispatcher.FaultAll(Error::Make(ErrorReason::kCancelled, "test over"));
    RunOnLoop(io, dispatcher.StopAsync());
  }

  void Run(const DispatchStep& step) {
    switch (step.kind) {
      case DispatchStep::kInput: {
        Result<Completion<Done>> queued = dispatcher.Enqueue(step.text);
        // Refusals cannot be tested through Run, since it asserts that queueing succeeds. Those
        // tests call the dispatcher directly.
        ASSERT_TRUE(queued) << queued.error().message;
        accepted.push_back(*queued);
        break;
      }
      case DispatchStep::kCompact: {
        auto queued = dispatcher.EnqueueCompaction();
        ASSERT_TRUE(queued) << queued.error().message;
        accepted.push_back(queued->accepted);
        finished.push_back(queued->finished);
        break;
      }
      case DispatchStep::kAnswer:
        requests.Answer(CodexTurnStart{step.text, step.status});
        break;
      case DispatchStep::kFail:
        requests.Answer(CodexRpcError::Make(step.rpc_code, "refused"));
        break;
      case DispatchStep::kStarted:
        dispatcher.OnTurnStarted(step.text);
        break;
      case DispatchStep::kCompleted:
        // An empty id becomes nullopt, which ends whatever turn is current; a given id ends only
        // the turn it names.
        dispatcher.OnTurnCompleted(step.text.empty() ? std::nullopt : std::optional<std::string>(step.text));
        break;
    }
    // Lets the dispatcher react fully before the next step. Without it, a later step could answer
    // a request that has not been sent yet.
    RunReadyHandlers(io);
  }
};

// "ok", "pending" or the failure's reason code.
std::string CompletionState(const Completion<Done>& completion) {
  // Tested first because the outcome can be looked at only once there is one.
  if (!completion.IsDone()) return "pending";
  return completion.IsFaulted() ? completion.Peek()->error().code : "ok";
}

// One script with the state expected after its last step. The accepted list has one entry for each
// queued input or compaction, and finished stays empty for scripts that queue no compaction.
struct DispatchCase {
  std::string name;
  std::vector<DispatchStep> steps;
  std::vector<std::string> sent;
  std::optional<std::string> turn;
  std::vector<std::string> accepted;
  std::vector<std::string> finished = {};
};

// One request is out at a time, and its kind is chosen when it is sent, not when the input is
// queued. In the first row "b" is queued while the start of "a" is unanswered; the answer T1 then
// makes it "steer:T1:b". A completion that arrives before the start's answer is remembered by its
// id: T1 completing early means the answer T1 leaves no turn and "b" becomes a start, while T0
// completing early changes nothing.
TEST(CodexTurnInputDispatcherTest, SendsEachInputWithTheRequestTheTurnStateCallsFor) {
  // A missed steer gets one retry: "steer:T1:b" fails with -32600, "start:b" follows, and a second
  // -32600 fails the input and leaves no turn, so "c" starts one. A compaction needs the running
  // turn to end first and holds back the inputs behind it. After T1 completes, "compact" is sent;
  // its answer settles accepted, but finished waits for turn C1 to complete, and only then does
  // "start:b" go. A refused compaction faults accepted and still completes finished, so nobody
  // waits for a turn that will not come.
  const std::vector<DispatchCase> cases = {
      {"second input steers into the turn the first started",
       {QueueInput("a"), QueueInput("b"), AnswerStart("T1"), AnswerDone()},
       {"start:a", "steer:T1:b"},
       "T1",
       {"ok", "ok"}},
      {"a start answered completed leaves no running turn",
       {QueueInput("a"), AnswerStart("T1", "completed"), QueueInput("b")},
       {"start:a", "start:b"},
       std::nullopt,
       {"ok", "pending"}},
      {"a completion that overtakes the start's answer ends the turn",
       {QueueInput("a"), TurnCompleted("T1"), AnswerStart("T1"), QueueInput("b")},
       {"start:a", "start:b"},
       std::nullopt,
       {"ok", "pending"}},
      {"an overtaking completion of another turn does not end this one",
       {QueueInput("a"), TurnCompleted("T0"), AnswerStart("T1"), QueueInput("b")},
       {"start:a", "steer:T1:b"},
       "T1",
       {"ok", "pending"}},
      {"a completion of another turn is ignored",
       {QueueInput("a"), AnswerStart("T1"), TurnCompleted("T9"), QueueInput("b")},
       {"start:a", "steer:T1:b"},
       "T1",
       {"ok", "pending"}},
      {"a completion without id ends the current turn",
       {QueueInput("a"), AnswerStart("T1"), TurnCompleted(), QueueInput("b")},
       {"start:a", "start:b"},
       std::nullopt,
       {"ok", "pending"}},
      {"a steer that missed its turn is resent as a start",
       {QueueInput("a"), AnswerStart("T1"), QueueInput("b"), FailRequest(-32600), AnswerStart("T2")},
       {"start:a", "steer:T1:b", "start:b"},
       "T2",
       {"ok", "ok"}},
      {"a retried start that fails again fails the input",
       {QueueInput("a"), AnswerStart("T1"), QueueInput("b"), FailRequest(-32600), FailRequest(-32600), QueueInput("c")},
       {"start:a", "steer:T1:b", "start:b", "start:c"},
       std::nullopt,
       {"ok", "codex_rpc_error", "pending"}},
      {"a steer refused otherwise fails that input only",
       {QueueInput("a"), AnswerStart("T1"), QueueInput("b"), FailRequest(-32603), QueueInput("c")},
       {"start:a", "steer:T1:b", "steer:T1:c"},
       "T1",
       {"ok", "codex_rpc_error", "pending"}},
      {"a failed start lets the next input start",
       {QueueInput("a"), QueueInput("b"), FailRequest(-32603), AnswerStart("T2")},
       {"start:a", "start:b"},
       "T2",
       {"codex_rpc_error", "ok"}},
      {"a compaction waits for the running turn, and inputs behind it wait too",
       {QueueInput("a"), AnswerStart("T1"), QueueCompaction(), QueueInput("b")},
       {"start:a"},
       "T1",
       {"ok", "pending", "pending"},
       {"pending"}},
      {"once the turn ends the compaction goes, then its turn, then the input",
       {QueueInput("a"), AnswerStart("T1"), QueueCompaction(), QueueInput("b"), TurnCompleted("T1"), AnswerDone(),
        TurnStarted("C1")},
       {"start:a", "compact"},
       "C1",
       {"ok", "ok", "pending"},
       {"pending"}},
      {"the compaction's turn completing releases the inputs behind it",
       {QueueInput("a"), AnswerStart("T1"), QueueCompaction(), QueueInput("b"), TurnCompleted("T1"), AnswerDone(),
        TurnStarted("C1"), TurnCompleted("C1")},
       {"start:a", "compact", "start:b"},
       std::nullopt,
       {"ok", "ok", "pending"},
       {"ok"}},
      {"a compaction whose turn ended before the answer finishes with it",
       {QueueCompaction(), TurnStarted("C1"), TurnCompleted("C1"), AnswerDone(), QueueInput("b")},
       {"compact", "start:b"},
       std::nullopt,
       {"ok", "pending"},
       {"ok"}},
      {"a completion of another turn during the compaction request is not its end",
       {QueueCompaction(), TurnStarted("C1"), TurnCompleted("X"), AnswerDone(), QueueInput("b")},
       {"compact"},
       "C1",
       {"ok", "pending"},
       {"pending"}},
      {"a failed compaction fails accepted and completes finished",
       {QueueCompaction(), FailRequest(-32603), QueueInput("b")},
       {"compact", "start:b"},
       std::nullopt,
       {"codex_rpc_error", "pending"},
       {"ok"}},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    DispatcherFixture f;
    for (const DispatchStep& step : c.steps) f.Run(step);
    // The whole list is compared, so a request that is repeated, or sent too early, fails the case
    // as well.
    EXPECT_EQ(f.requests.sent, c.sent);
    EXPECT_EQ(f.dispatcher.CurrentTurnId(), c.turn);
    std::vector<std::string> accepted, finished;
    for (const auto& completion : f.accepted) accepted.push_back(CompletionState(completion));
    for (const auto& completion : f.finished) finished.push_back(CompletionState(completion));
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(finished, c.finished);
  }
}

TEST(CodexTurnInputDispatcherTest, ReportsInFlightChangesAndReleasesSettledWaiters) {
  DispatcherFixture f;
  bool idle_settled = false;
  asio::co_spawn(f.io, f.dispatcher.WaitForSettledAsync(),
                 [&](std::exception_ptr, bool settled) { idle_settled = settled; });
  RunReadyHandlers(f.io);
  // With nothing queued and no turn running, the wait ends at once with true.
  EXPECT_TRUE(idle_settled);

  f.Run(QueueInput("a"));
  // The optional tells a wait that has not ended from one that ended with false.
  std::optional<bool> settled;
  asio::co_spawn(f.io, f.dispatcher.WaitForSettledAsync(), [&](std::exception_ptr, bool value) { settled = value; });
  f.Run(AnswerStart("T1"));
  // An accepted input is not enough to settle: the wait lasts as long as the turn it started.
  EXPECT_FALSE(settled);
  // The activity hears of changes, not of steps: one true for the whole of T1, then one false when
  // it completes.
  EXPECT_EQ(f.activity.turns, std::vector<bool>({true}));
  f.Run(TurnCompleted("T1"));
  EXPECT_EQ(settled, true);
  EXPECT_EQ(f.activity.turns, std::vector<bool>({true, false}));
}

TEST(CodexTurnInputDispatcherTest, SealedDispatcherSendsNothingUntilUnsealed) {
  DispatcherFixture f(/*sealed=*/true);
  f.Run(QueueInput("a"));
  f.Run(QueueInput("b"));
  // Sealing holds back the sending but not the queueing, as both inputs were taken without an
  // error.
  EXPECT_TRUE(f.requests.sent.empty());
  f.dispatcher.Unseal();
  RunReadyHandlers(f.io);
  // Unsealing does not release everything at once; "b" still waits for the answer to the start of
  // "a".
  EXPECT_EQ(f.requests.sent, std::vector<std::string>({"start:a"}));
}

// At the fault "a" is already accepted, the compaction waits for T1 to end and "b" waits behind
// the compaction, so neither of the last two has been sent.
TEST(CodexTurnInputDispatcherTest, FaultAllFailsWhatIsQueuedAndRefusesMore) {
  DispatcherFixture f;
  f.Run(QueueInput("a"));
  f.Run(AnswerStart("T1"));
  f.Run(QueueCompaction());
  f.Run(QueueInput("b"));
  bool settled = false;
  asio::co_spawn(f.io, f.dispatcher.WaitForSettledAsync(), [&](std::exception_ptr, bool value) { settled = value; });
  RunReadyHandlers(f.io);

  f.dispatcher.FaultAll(Error::Make("io", "codex app-server connection ended with input still in flight."));
  RunReadyHandlers(f.io);
  // A completion that is already settled keeps its result; the fault reaches only the pending
  // ones.
  EXPECT_EQ(CompletionState(f.accepted[0]), "ok");
  EXPECT_EQ(CompletionState(f.accepted[1]), "io");
  EXPECT_EQ(CompletionState(f.accepted[2]), "io");
  EXPECT_EQ(f.accepted[2].Peek()->error().message, "codex app-server connection ended with input still in flight.");
  // Completes without an error, as for a refused compaction: it says that the compaction is over,
  // and accepted carries the failure.
  EXPECT_EQ(CompletionState(f.finished[0]), "ok");
  EXPECT_TRUE(settled);
  EXPECT_EQ(f.dispatcher.CurrentTurnId(), std::nullopt);

  Result<Completion<Done>> input = f.dispatcher.Enqueue("c");
  // After teardown the refusal comes back from the call itself, so the caller gets no completion
  // to wait on.
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().code, ErrorReason::kInvalidOperation);
  EXPECT_EQ(input.error().message, "Codex dispatcher is torn down; this input was not queued.");
  auto compaction = f.dispatcher.EnqueueCompaction();
  ASSERT_FALSE(compaction);
  EXPECT_EQ(compaction.error().message, "Codex dispatcher is torn down; this compaction was not queued.");
}

// An owner that cannot compact.
class NoCompactionSender final : public ICodexCompactionRequests {
 public:
  boost::asio::awaitable<Result<void>> CompactThreadAsync(CancelToken) override {
    // This text differs from the message the test expects, which shows that the dispatcher refuses
    // by CanCompact and does not get as far as this call.
    co_return Error::Make(ErrorReason::kInvalidOperation, "no compaction sender");
  }
  bool CanCompact() const override { return false; }
};

TEST(CodexTurnInputDispatcherTest, CompactionIsRefusedWithoutASender) {
  NoCompactionSender no_sender;
  DispatcherFixture f(false, &no_sender);
  auto compaction = f.dispatcher.EnqueueCompaction();
  ASSERT_FALSE(compaction);
  EXPECT_EQ(compaction.error().message, "This dispatcher was built without a compaction sender.");
  EXPECT_TRUE(f.requests.sent.empty());
}

TEST(CodexTurnInputDispatcherTest, CancellingAnInputDuringItsStartFailsItAndTheNextGoes) {
  DispatcherFixture f;
  CancelSource cancel;
  // Queued directly because a DispatchStep carries no token. The completion is therefore kept in
  // first and is not in the fixture's accepted list.
  Result<Completion<Done>> first = f.dispatcher.Enqueue("a", cancel.Token());
  ASSERT_TRUE(first);
  f.Run(QueueInput("b"));
  RunReadyHandlers(f.io);
  cancel.Cancel();
  RunReadyHandlers(f.io);
  EXPECT_EQ(CompletionState(*first), std::string(ReasonText(ErrorReason::kCancelled)));
  // The held call of "a" is now answered by its cancellation; "b" is sent next.
  f.requests.held.pop_front();
  EXPECT_EQ(f.requests.sent, std::vector<std::string>({"start:a", "start:b"}));
}

TEST(CodexTurnInputDispatcherTest, LogsAnInFlightCallbackThatThrows) {
  struct Throwing final : public IAcpActivity {
    void Advance() override {}
    void SetLaunchStage(std::string) override {}
    void ClearLaunchStage() override {}
    // Throws for false as well as true, so the end of the turn during teardown must survive it
    // too.
    void SetTurnInFlight(bool) override { throw std::runtime_error("boom"); }
  };
  testing_support::CapturedLog log;
  asio::io_context io;
  HeldTurnRequests requests(io.get_executor());
  Throwing activity;
  // Built by hand since the fixture always uses the recording activity. The test must then do the
  // fixture's teardown itself, with FaultAll before StopAsync.
  CodexTurnInputDispatcher dispatcher(io.get_executor(), requests, requests, activity, Logger("codex-dispatch-test"),
                                      {}, false);
  ASSERT_TRUE(dispatcher.Enqueue("a"));
  RunReadyHandlers(io);
  requests.Answer(CodexTurnStart{"T1", "inProgress"});
  RunReadyHandlers(io);
  // The turn is recorded although the callback threw, so a failing activity costs a log entry and
  // not the state of the dispatcher.
  EXPECT_EQ(dispatcher.CurrentTurnId(), "T1");
  EXPECT_TRUE(log.Contains("codex app-server: turn-in-flight callback threw."));
  dispatcher.FaultAll(Error::Make("io", "over"));
  RunOnLoop(io, dispatcher.StopAsync());
}

TEST(CodexSubmittedInputsTest, StampsEachEchoWithTheOldestMatchingDispatchOnce) {
  testing_support::ManualClock clock;
  CodexSubmittedInputs inputs(clock);
  const json::Guid first = *json::Guid::Parse("00000000-0000-0000-0000-000000000001");
  const json::Guid second = *json::Guid::Parse("00000000-0000-0000-0000-000000000002");
  inputs.Add("hello", first);
  clock.Advance(1s);
  // The same text under another id, one second later, so that only age can decide which entry an
  // echo gets.
  inputs.Add("hello", second);
  const auto removed = inputs.Add("other", first);
  // Add returns a handle for taking back that one entry. The "other" echo below then finds
  // nothing, while the "hello" entry with the same id stays.
  inputs.Remove(removed);

  auto echo = [](std::string kind, std::string text, bool ephemeral = false) {
    AcpEventEnvelope envelope;
    envelope.kind = std::move(kind);
    envelope.text = std::move(text);
    envelope.ephemeral = ephemeral;
    return envelope;
  };
  // Envelopes that are never stamped leave the entries alone.
  EXPECT_EQ(inputs.Stamp(echo("assistant_text", "hello")).dispatch_id, std::nullopt);
  EXPECT_EQ(inputs.Stamp(echo("user_message", "hello", true)).dispatch_id, std::nullopt);
  EXPECT_EQ(inputs.Stamp(echo("user_message", "other")).dispatch_id, std::nullopt);

  // Each match uses up its entry: the first echo takes the older id, the second the newer one, and
  // the third finds none left.
  EXPECT_EQ(inputs.Stamp(echo("user_message", "hello")).dispatch_id, first);
  EXPECT_EQ(inputs.Stamp(echo("user_message", "hello")).dispatch_id, second);
  EXPECT_EQ(inputs.Stamp(echo("user_message", "hello")).dispatch_id, std::nullopt);
}

TEST(CodexSubmittedInputsTest, ForgetsInputsOlderThanTenMinutes) {
  testing_support::ManualClock clock;
  CodexSubmittedInputs inputs(clock);
  const json::Guid id = *json::Guid::Parse("00000000-0000-0000-0000-000000000003");
  AcpEventEnvelope envelope;
  envelope.kind = "user_message";
  envelope.text = "late";

  inputs.Add("late", id);
  clock.Advance(600s);
  EXPECT_EQ(inputs.Stamp(envelope).dispatch_id, id) << "exactly ten minutes is still kept";
  // The stamp above used up the first entry, so a new one is needed. Its age counts from this
  // call, and 600.001 s later it is gone.
  inputs.Add("late", id);
  clock.Advance(600s + 1ms);
  EXPECT_EQ(inputs.Stamp(envelope).dispatch_id, std::nullopt);
}

}  // namespace
}  // namespace drav
