/*
 * Drives PtyHostedAgentRuntime against a fake terminal and a hand-moved clock, so tests can check
 * which bytes were written and at which millisecond. A test builds a runtime with Make, feeds it
 * program output through Output, calls it, then moves time with Advance, which runs the event loop
 * after each 10 ms step; the assertions read what FakePty logged. Clock, loop and fake terminal
 * live in the fixture and are shared by the rounds of a table-driven test, so a round that wants a
 * fresh terminal replaces pty_ before it calls Make. The runtime has to be disposed, and the input
 * logs closed, before their folder is removed.
 */
#include "daemon/runtimes/pty_hosted_agent_runtime.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/control/terminal_scroll_key.h"
#include "core/harness/bracketed_paste.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using PtyPromptOutcome = LaunchPromptOutcome;
using std::chrono::milliseconds;

// A terminal program in name only: every write is logged with the time the
// test clock shows, and the test decides its input mode, exit and output.
class FakePty final : public IPtyProcess {
 public:
  // One entry stands for one WriteAsync call, with `at` counted from the fake's construction. The
  // defaulted equality lets a test compare a whole sequence of times and bytes at once.
  struct Write {
    milliseconds at;
    std::string bytes;
    bool operator==(const Write&) const = default;
  };

  // Zero is the moment of construction, not the start of the clock. A round that swaps in a new
  // FakePty therefore counts from 0 ms again although the shared clock has moved on. The clock is
  // kept by reference and must outlive the fake.
  explicit FakePty(const testing_support::ManualClock& clock) : clock_(clock), start_(clock.SteadyNow()) {}

  int32_t Pid() const override { return 4242; }
  bool HasExited() const override { return exited; }
  std::optional<int32_t> ExitCode() const override { return exited ? std::optional<int32_t>(0) : std::nullopt; }
  std::optional<std::string> StartIdentity() const override { return std::nullopt; }
  bool IsInputCooked() const override { return cooked; }
  asio::awaitable<Result<std::optional<std::string>>> ReadOutputAsync(CancelToken) override {
    // With nothing queued the read answers at once with an empty optional, which stands for the
    // end of the output, instead of waiting for more. A test must therefore queue a chunk before
    // it reads, unless it wants the runtime to see the output end.
    if (output.empty()) co_return std::optional<std::string>();
    std::string chunk = std::move(output.front());
    output.pop_front();
    co_return std::optional<std::string>(std::move(chunk));
  }
  bool OutputWaiting() const override { return !output.empty(); }
  asio::awaitable<Result<void>> WriteAsync(std::string bytes) override {
    // A failed write leaves no entry, so `writes` holds just what reached the program.
    if (fail_writes) co_return Error::Make(ErrorReason::kIo, "write failed");
    writes.push_back(Write{Elapsed(), std::move(bytes)});
    co_return Result<void>();
  }
  void Resize(uint16_t, uint16_t) override {}
  asio::awaitable<void> TerminateAsync(std::optional<milliseconds>) override { co_return; }
  asio::awaitable<void> WaitForExitAsync(std::optional<milliseconds>) override { co_return; }
  asio::awaitable<void> DisposeAsync() override {
    disposed = true;
    co_return;
  }

  milliseconds Elapsed() const { return std::chrono::duration_cast<milliseconds>(clock_.SteadyNow() - start_); }
  // Counts writes that are exactly one carriage return. An Enter sent in the same write as other
  // bytes, such as raw input "ls\r", is not counted.
  std::vector<milliseconds> EntersAt() const {
    std::vector<milliseconds> at;
    for (const Write& write : writes) {
      if (write.bytes == "\r") at.push_back(write.at);
    }
    return at;
  }
  std::vector<std::string> Bytes() const {
    std::vector<std::string> bytes;
    for (const Write& write : writes) bytes.push_back(write.bytes);
    return bytes;
  }
  // Gives the time of the first write that equals the framed text, or nothing if there was none.
  // Text written without the paste frame, as a stop writes "/exit", is not found here.
  std::optional<milliseconds> PastedAt(const std::string& text) const {
    for (const Write& write : writes) {
      if (write.bytes == BracketedPaste::Frame(text)) return write.at;
    }
    return std::nullopt;
  }

  // Tests set these flags directly and nothing tells the runtime: it learns of a change when it
  // next asks the terminal. A test that expects a prompt reaction therefore also gives it a reason
  // to look, such as new output.
  bool exited = false;
  bool cooked = false;
  bool fail_writes = false;
  bool disposed = false;
  std::deque<std::string> output;
  std::vector<Write> writes;

 private:
  const testing_support::ManualClock& clock_;
  const Clock::SteadyTime start_;
};

const json::Guid kDispatch = *json::Guid::Parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
// The escape sequence with which a program asks its terminal to turn bracketed paste on.
const std::string kPasteOn = "\x1b[?2004h";

// Answers the same for every text.
class FixedPersonText final : public IPersonTextClassifier {
 public:
  explicit FixedPersonText(bool answer) : answer_(answer) {}
  bool IsPersonText(std::string_view, std::string_view) const override { return answer_; }

 private:
  const bool answer_;
};

class PtyRuntimeTest : public testing_support::ScratchDirTest {
 protected:
  // Unless told otherwise, no typed text is a person's.
  std::shared_ptr<PtyHostedAgentRuntime> Make(
      PtyRuntimeSettings settings,
      Shared<const IPersonTextClassifier> person_text = MakeShared<FixedPersonText>(false)) {
    // A test that doesn't care about the vendor can pass empty settings and still get a valid one.
    if (settings.vendor.empty()) settings.vendor = "claude";
    // The runtime takes the terminal that pty_ holds at this moment. Replacing pty_ afterwards
    // changes what the assertions read, not what the runtime writes to.
    auto made = PtyHostedAgentRuntime::Create(io_.get_executor(), pty_, clock_, Logger("pty"), person_text,
                                              std::move(settings));
    EXPECT_TRUE(made) << made.error().message;
    runtime_ = *made;
    return runtime_;
  }

  // The program prints `bytes` now.
  void Output(std::string bytes) {
    // The chunk has to be read through the runtime, because that read is how the runtime learns of
    // output. The test plays the part of the output pump here, and quiet time counts from the
    // clock's present reading.
    pty_->output.push_back(std::move(bytes));
    std::optional<TerminalChunk> chunk = Await(runtime_->ReadOutputAsync({}));
    ASSERT_TRUE(chunk && *chunk);
  }

  // Moves the clock `by` in 10 ms steps, letting the loop run after each.
  void Advance(milliseconds by) {
    // Work posted by the call just made has to start at the present time. Without this first run a
    // paste due at once would be logged at 10 ms instead of 0 ms.
    RunLoop();
    // Small steps let each timer fire near its own due time. In Advance(1s) an Enter due at 150 ms
    // is logged at 150 ms, where one jump would log it at 1000 ms. A duration that is not a
    // multiple of 10 ms is rounded up: 15 ms moves the clock by 20 ms.
    for (milliseconds moved{0}; moved < by; moved += 10ms) {
      clock_.Advance(10ms);
      RunLoop();
    }
  }
  void RunLoop() {
    // An io_context that has run out of work stays stopped, and poll would then return without
    // running anything posted since. The restart makes repeated runs possible.
    io_.restart();
    io_.poll();
  }

  template <typename T>
  T Await(asio::awaitable<T> task) {
    std::optional<T> value;
    // The coroutine gets what it needs as parameters, which are kept in its frame. Captures would
    // belong to the temporary lambda, which is gone once this statement ends, while the coroutine
    // may still be suspended.
    asio::co_spawn(
        io_,
        [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
          out.emplace(co_await std::move(inner));
        }(std::move(task), value),
        testing_support::FailTestOnException{"test task"});
    RunLoop();
    // The loop is run but the clock stands still, so an operation that has to wait for a timer
    // ends up here. Use Start followed by Advance for those.
    if (!value) throw std::runtime_error("the operation did not finish");
    return std::move(*value);
  }

  // Starts `task`; its answer lands in the returned holder.
  template <typename T>
  std::shared_ptr<std::optional<T>> Start(asio::awaitable<T> task) {
    // The holder is shared because the coroutine may finish long after this function has returned.
    // It stays empty until then, so `*holder` asks whether the operation has finished and
    // `**holder` is its answer.
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(
        io_,
        [](asio::awaitable<T> inner, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
          out->emplace(co_await std::move(inner));
        }(std::move(task), out),
        testing_support::FailTestOnException{"test task"});
    RunLoop();
    return out;
  }
  std::shared_ptr<std::optional<bool>> StartVoid(asio::awaitable<void> task) {
    // An optional cannot hold void, so the task is wrapped to answer true. For a caller, a filled
    // holder simply means that the task has ended.
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    return Start(wrapped(std::move(task)));
  }

  void TearDown() override {
    EndRuntimeAndLogs();
    ScratchDirTest::TearDown();
  }

  // Disposes the runtime, then closes the input logs, which waits for their
  // writes on the pool: a write still under way would put a file back into
  // a folder being removed.
  void EndRuntimeAndLogs() {
    // The runtime may be null, as in the first round of a table that calls this before Make. It
    // may also have been disposed by the test already, so DisposeAsync has to bear a second call,
    // and it has to finish without the clock moving.
    if (runtime_)
      Await([](std::shared_ptr<PtyHostedAgentRuntime> runtime) -> asio::awaitable<bool> {
        co_await runtime->DisposeAsync();
        co_return true;
      }(runtime_));
    Advance(3s);  // lets Enters already due run out
    runtime_.reset();
    logs_.reset();
  }

  // Unwraps the delivery, its completion and its result in turn. An empty answer can mean that no
  // prompt was given, that it is still pending or that its delivery failed, so tests compare with
  // the outcome they expect.
  std::optional<PtyPromptOutcome> LaunchOutcome() const {
    auto delivery = runtime_->LaunchPromptDelivery();
    if (!delivery || !delivery->IsDone() || !*delivery->Peek()) return std::nullopt;
    return **delivery->Peek();
  }

  std::shared_ptr<InputLog> OpenLog() {
    // The new InputLogs is built before the assignment destroys an old one. A test that wants a
    // clean log in each round therefore calls EndRuntimeAndLogs and removes the folder first.
    logs_ = std::make_unique<InputLogs>(root_.string(), clock_, Logger("input-log"));
    return logs_->Open("agent-key");
  }

  asio::io_context io_;
  testing_support::ManualClock clock_;
  // Has to be declared after clock_, which its initializer reads and to which the fake keeps a
  // reference.
  Shared<FakePty> pty_ = MakeShared<FakePty>(clock_);
  std::shared_ptr<PtyHostedAgentRuntime> runtime_;
  std::unique_ptr<InputLogs> logs_;
};

TEST_F(PtyRuntimeTest, EntersFollowThePasteOnTheLadderOrOnceAndStopWithTheProcess) {
  struct Case {
    const char* name;
    bool ladder;
    std::optional<milliseconds> exit_at;
    std::vector<milliseconds> enters;
    bool written;
  };
  // Times count from the paste at 0 ms. The ladder waits 120, 350, 700 and 1200 ms in turn, which
  // gives 120, 470, 1170 and 2370 ms. An exit at 800 ms falls between the second and the third
  // Enter, so two are logged and the write fails although the text was pasted.
  const Case cases[] = {
      {"single Enter", false, std::nullopt, {150ms}, true},
      {"ladder", true, std::nullopt, {120ms, 470ms, 1170ms, 2370ms}, true},
      // The gate of the next Enter finds the program gone.
      {"ladder cut short by an exit", true, 800ms, {120ms, 470ms}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pty_ = MakeShared<FakePty>(clock_);
    Make({.submit_with_enter_ladder = c.ladder});
    PtyMessageQueue::Enqueued sent = runtime_->SendUserInput("hello");
    EXPECT_FALSE(sent.queued);
    RunLoop();
    ASSERT_EQ(pty_->PastedAt("hello"), 0ms);
    if (c.exit_at) {
      Advance(*c.exit_at);
      pty_->exited = true;
    }
    Advance(3s);
    EXPECT_EQ(pty_->EntersAt(), c.enters);
    ASSERT_TRUE(sent.write.IsDone());
    EXPECT_EQ(sent.write.Peek()->has_value(), c.written);
    Await([](std::shared_ptr<PtyHostedAgentRuntime> runtime) -> asio::awaitable<bool> {
      co_await runtime->DisposeAsync();
      co_return true;
    }(runtime_));
  }
}

TEST_F(PtyRuntimeTest, TwoMessagesBackToBackPasteInOrderTheSecondAfterTheFirstsEnter) {
  Make({});
  PtyMessageQueue::Enqueued first = runtime_->SendUserInput("one");
  PtyMessageQueue::Enqueued second = runtime_->SendUserInput("two");
  EXPECT_FALSE(first.queued);
  EXPECT_TRUE(second.queued);
  Advance(1s);
  EXPECT_EQ(pty_->Bytes(),
            (std::vector<std::string>{BracketedPaste::Frame("one"), "\r", BracketedPaste::Frame("two"), "\r"}));
  // The second paste goes out in the same step as the first message's Enter at 150 ms: a message
  // waits for the one before it to be submitted, not for the screen to become quiet.
  EXPECT_EQ(pty_->PastedAt("two"), 150ms);
  EXPECT_TRUE(first.write.IsDone() && second.write.IsDone());
}

TEST_F(PtyRuntimeTest, AMessageSentUnderADialogWaitsForTheDialogAndTheRedrawToSettle) {
  Make({});
  Output("ready> ");
  runtime_->NoteTerminalDialog(true);
  PtyMessageQueue::Enqueued sent = runtime_->SendUserInput("later");
  EXPECT_TRUE(sent.queued);
  Advance(5s);
  EXPECT_TRUE(pty_->writes.empty());
  Output("redrawn");  // the screen redraws as the dialog goes
  runtime_->NoteTerminalDialog(false);
  Advance(300ms);
  EXPECT_TRUE(pty_->writes.empty()) << "the redraw has not been quiet for 500 ms yet";
  Advance(1s);
  // The dialog closes and the redraw comes at 5000 ms. Adding 500 ms of quiet gives the paste at
  // 5500 ms, and the single Enter follows 150 ms later at 5650 ms.
  EXPECT_EQ(pty_->PastedAt("later"), 5500ms);
  EXPECT_EQ(pty_->EntersAt(), std::vector<milliseconds>{5650ms});
}

TEST_F(PtyRuntimeTest, LaunchPromptIsConfirmedByTheRelayedTurnOrResubmittedOnceAfterTheWindow) {
  struct Case {
    const char* name;
    milliseconds turn_after_enter;
    PtyPromptOutcome outcome;
    size_t enters;
  };
  const Case cases[] = {
      {"turn at 19 s", 19s, PtyPromptOutcome::kConfirmed, 1},
      {"turn at 21 s", 21s, PtyPromptOutcome::kConfirmedAfterResubmit, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pty_ = MakeShared<FakePty>(clock_);
    Make({.hooks_report_turns = true});
    Output("Welcome");
    ASSERT_TRUE(runtime_->DeliverLaunchPrompt("fix the bug", std::nullopt));
    Advance(1s);
    ASSERT_EQ(pty_->PastedAt("fix the bug"), 500ms) << "pasted once the output was quiet for 500 ms";
    ASSERT_EQ(pty_->EntersAt(), std::vector<milliseconds>{650ms});
    // The clock shows 1000 ms, which is 350 ms after the Enter at 650 ms. Taking those off puts
    // the turn at 19650 ms or 21650 ms, one on each side of 20650 ms, where the 20 s window ends.
    Advance(c.turn_after_enter - 350ms);
    runtime_->NoteTurnRelayed();
    Advance(1s);
    EXPECT_EQ(LaunchOutcome(), c.outcome);
    EXPECT_EQ(pty_->EntersAt().size(), c.enters);
    if (c.enters == 2) EXPECT_EQ(pty_->EntersAt()[1], 20650ms) << "the second Enter comes when the window ran out";
    ASSERT_TRUE(runtime_->LaunchPromptPasted().IsDone());
    EXPECT_EQ(**runtime_->LaunchPromptPasted().Peek(), true);
    EXPECT_FALSE(runtime_->LaunchPromptUnconfirmed());
    Await([](std::shared_ptr<PtyHostedAgentRuntime> runtime) -> asio::awaitable<bool> {
      co_await runtime->DisposeAsync();
      co_return true;
    }(runtime_));
  }
}

TEST_F(PtyRuntimeTest, TimeUnderADialogDoesNotCountTowardTheArrivalWindow) {
  Make({.hooks_report_turns = true});
  Output("Welcome");
  ASSERT_TRUE(runtime_->DeliverLaunchPrompt("fix the bug", std::nullopt));
  Advance(1s);
  ASSERT_EQ(pty_->EntersAt(), std::vector<milliseconds>{650ms});
  runtime_->NoteTerminalDialog(true);  // a permission menu right after the Enter
  // The dialog lasts from 1 s to 40 s and the turn comes at 50 s. That is over 49 s after the
  // Enter but 10 s after the dialog's end, so a window that also counted the dialog would have
  // pressed Enter a second time.
  Advance(39s);
  runtime_->NoteTerminalDialog(false);
  Advance(10s);
  runtime_->NoteTurnRelayed();
  Advance(1s);
  EXPECT_EQ(LaunchOutcome(), PtyPromptOutcome::kConfirmed);
  EXPECT_EQ(pty_->EntersAt().size(), 1u) << "the window counts from the dialog's end";
}

TEST_F(PtyRuntimeTest, AKeyPressedAfterTheLaunchPasteForbidsTheSecondEnter) {
  Make({.hooks_report_turns = true});
  Output("Welcome");
  ASSERT_TRUE(runtime_->DeliverLaunchPrompt("fix the bug", std::nullopt));
  Advance(1s);
  ASSERT_EQ(pty_->EntersAt().size(), 1u);
  Await(runtime_->SendSpecialKeyAsync("ArrowDown"));
  Advance(25s);
  EXPECT_EQ(LaunchOutcome(), PtyPromptOutcome::kNotConfirmed);
  EXPECT_EQ(pty_->EntersAt().size(), 1u) << "a second Enter could submit whatever the person typed";
  EXPECT_TRUE(runtime_->LaunchPromptUnconfirmed());
  // The outcome was already settled as not confirmed, yet a turn that arrives late still clears
  // the unconfirmed state.
  runtime_->NoteTurnRelayed();
  EXPECT_FALSE(runtime_->LaunchPromptUnconfirmed());
}

TEST_F(PtyRuntimeTest, TheStartupWaitRestartsWhileTheTerminalIsCookedOrUnderADialog) {
  Make({});
  pty_->cooked = true;
  Output("booting");
  ASSERT_TRUE(runtime_->DeliverLaunchPrompt("go", std::nullopt));
  Advance(30s);
  EXPECT_TRUE(pty_->writes.empty()) << "30 s in cooked mode never run the settle limit out";
  pty_->cooked = false;
  // Kept shorter than the 500 ms of quiet a paste needs, so the dialog opens while the prompt is
  // still waiting.
  Advance(200ms);
  runtime_->NoteTerminalDialog(true);
  Advance(15s);
  EXPECT_TRUE(pty_->writes.empty());
  runtime_->NoteTerminalDialog(false);
  Advance(2s);
  EXPECT_EQ(LaunchOutcome(), PtyPromptOutcome::kDelivered) << "settled, not the 10 s limit";
  ASSERT_TRUE(pty_->PastedAt("go"));
  // 30 s cooked, 0.2 s raw and 15 s under the dialog make 45.2 s, the earliest moment a paste is
  // right. The exact time is left open; the outcome above shows that it was not the 10 s limit
  // that led to it.
  EXPECT_GE(*pty_->PastedAt("go"), 45200ms);
}

// A program left waiting on a cooked terminal is looked at while it shows
// activity, then not again before it does: no timer stays armed for it. A
// program taking its terminal over as it draws is then seen at once, and a
// stop still ends the wait.
TEST_F(PtyRuntimeTest, AQuietCookedTerminalArmsNoPollUntilTheProgramDrawsAgain) {
  for (const bool draws : {true, false}) {
    SCOPED_TRACE(draws ? "the program draws" : "a stop comes");
    pty_ = MakeShared<FakePty>(clock_);
    Make({});
    pty_->cooked = true;
    Output("booting");
    ASSERT_TRUE(runtime_->DeliverLaunchPrompt("go", std::nullopt));
    Advance(9s);
    EXPECT_GT(clock_.WaiterCount(), 0u) << "polled while the program was recently active";
    Advance(2s);
    EXPECT_EQ(clock_.WaiterCount(), 0u) << "a quiet cooked terminal is not polled";
    Advance(30s);
    EXPECT_TRUE(pty_->writes.empty());
    if (draws) {
      // The mode changes before the output is fed, because no timer is armed: the drawing is what
      // makes the runtime look, and it has to find the terminal raw by then. That happens at 9 + 2
      // + 30 = 41 s, hence the paste at 41.5 s.
      pty_->cooked = false;
      Output("\x1b[2J> ");
      Advance(1s);
      EXPECT_EQ(pty_->PastedAt("go"), 41500ms) << "seen at the drawing, pasted once quiet for 500 ms";
      EXPECT_EQ(LaunchOutcome(), PtyPromptOutcome::kDelivered);
    } else {
      auto stopped = StartVoid(runtime_->RequestGracefulStopAsync());
      Advance(2s);
      EXPECT_TRUE(*stopped);
      EXPECT_EQ(LaunchOutcome(), PtyPromptOutcome::kStopRequested);
      EXPECT_FALSE(pty_->PastedAt("go"));
    }
    // Both rounds share one clock. A timer left behind by this runtime would be counted in the
    // next round's WaiterCount, which has to reach zero.
    Await([](std::shared_ptr<PtyHostedAgentRuntime> runtime) -> asio::awaitable<bool> {
      co_await runtime->DisposeAsync();
      co_return true;
    }(runtime_));
  }
}

TEST_F(PtyRuntimeTest, AProgramThatNeverTurnsBracketedPasteOnIsPastedBlindAfterTenSeconds) {
  // With this setting quiet output alone does not make the program ready: it has printed nothing
  // for 9.9 s and still gets no paste.
  Make({.ready_on_bracketed_paste = true});
  Output("Claude Code");
  ASSERT_TRUE(runtime_->DeliverLaunchPrompt("go", std::nullopt));
  Advance(9900ms);
  EXPECT_TRUE(pty_->writes.empty());
  Advance(500ms);
  EXPECT_EQ(pty_->PastedAt("go"), 10s);
  EXPECT_EQ(LaunchOutcome(), PtyPromptOutcome::kDeliveredAfterMaxWait);
  ASSERT_TRUE(runtime_->LaunchPromptPasted().IsDone());
  // The value tells how the paste came about: false for one made at the time limit, true where the
  // program was found ready, as in the launch prompt test with relayed turns.
  EXPECT_EQ(**runtime_->LaunchPromptPasted().Peek(), false);
}

TEST_F(PtyRuntimeTest, BracketedPasteModeMakesTheProgramReadyAtOnce) {
  Make({.ready_on_bracketed_paste = true});
  Output("Codex" + kPasteOn);
  // The mode was switched on before the prompt was given, so the runtime has to remember it from
  // earlier output. The paste then comes at 0 ms, without the 500 ms of quiet.
  ASSERT_TRUE(runtime_->DeliverLaunchPrompt("go", std::nullopt));
  Advance(1s);
  EXPECT_EQ(pty_->PastedAt("go"), 0ms);
  EXPECT_EQ(LaunchOutcome(), PtyPromptOutcome::kDelivered);
}

TEST_F(PtyRuntimeTest, ALateSessionStartHoldsTheLaunchPromptAndRefusesMessagesUntilItComes) {
  Make({.awaits_session_start = true, .hooks_report_turns = true});
  Output("Welcome");
  ASSERT_TRUE(runtime_->DeliverLaunchPrompt("go", std::nullopt));
  EXPECT_FALSE(runtime_->HoldInputUntilReady());
  EXPECT_EQ(runtime_->DeliverLaunchPrompt("again", std::nullopt).error().message,
            "The launch prompt is already queued.");
  // This message shares the wait for the session start, but not its patience: it is refused once
  // the launch prompt is overdue, while the launch prompt itself stays and is pasted at 21.5 s,
  // half a second after the session starts at 21 s.
  PtyMessageQueue::Enqueued early = runtime_->SendUserInput("early");
  Advance(19s);
  ASSERT_TRUE(runtime_->LaunchPromptOverdue());
  EXPECT_FALSE(runtime_->LaunchPromptOverdue()->IsDone());
  EXPECT_FALSE(runtime_->LaunchPromptUnconfirmed());
  Advance(2s);
  EXPECT_TRUE(runtime_->LaunchPromptOverdue()->IsDone());
  EXPECT_TRUE(runtime_->LaunchPromptUnconfirmed());
  ASSERT_TRUE(early.write.IsDone());
  EXPECT_EQ(early.write.Peek()->error().message,
            "the agent is still starting: finish what its terminal is asking, then send this again");
  EXPECT_TRUE(pty_->writes.empty());

  runtime_->NoteSessionStarted();
  EXPECT_FALSE(runtime_->LaunchPromptUnconfirmed());
  Advance(1s);
  EXPECT_EQ(pty_->PastedAt("go"), 21500ms) << "pasted once the session start was quiet for 500 ms";
}

// The one wait of whoever follows the launch prompt: its progress moves as
// the prompt becomes overdue, as it is pasted and as its outcome is set, and
// not before.
TEST_F(PtyRuntimeTest, TheLaunchPromptsProgressMovesAtItsOverduePointItsPasteAndItsOutcome) {
  // Turns are not reported in this setup, so the outcome doesn't wait for one. Paste and outcome
  // both fall within the second after the session start, and the version has to move by exactly
  // two.
  Make({.awaits_session_start = true});
  Output("Welcome");
  ASSERT_TRUE(runtime_->DeliverLaunchPrompt("go", std::nullopt));
  ChangeSignal& progress = runtime_->LaunchPromptProgress();
  const uint64_t start = progress.Version();
  Advance(19s);
  EXPECT_EQ(progress.Version(), start) << "nothing happened yet";
  Advance(2s);
  ASSERT_TRUE(runtime_->LaunchPromptOverdue()->IsDone());
  const uint64_t overdue = progress.Version();
  EXPECT_GT(overdue, start);
  EXPECT_FALSE(runtime_->LaunchPromptPasted().IsDone());

  runtime_->NoteSessionStarted();
  Advance(1s);
  ASSERT_TRUE(runtime_->LaunchPromptPasted().IsDone());
  ASSERT_TRUE(runtime_->LaunchPromptDelivery()->IsDone()) << "the delivery completes its own outcome";
  EXPECT_EQ(LaunchOutcome(), PtyPromptOutcome::kDelivered);
  EXPECT_EQ(progress.Version(), overdue + 2) << "one change for the paste, one for the outcome";
}

// A launch prompt waiting for its session start sleeps: past its overdue
// point no timer of the runtime is armed, and the program's end is seen as
// soon as its output ends, not at a later look.
TEST_F(PtyRuntimeTest, AWaitForTheSessionStartArmsNoTimerAndWakesOnTheOutputsEnd) {
  Make({.awaits_session_start = true});
  Output("Welcome");
  ASSERT_TRUE(runtime_->DeliverLaunchPrompt("go", std::nullopt));
  Advance(21s);
  ASSERT_TRUE(runtime_->LaunchPromptOverdue()->IsDone());
  EXPECT_EQ(clock_.WaiterCount(), 0u);
  pty_->exited = true;
  // The queue is empty, so this read reports the end of the output. Just the loop runs afterwards
  // and the clock stays put, which proves that the end of the output, not a timer, woke the wait.
  EXPECT_FALSE(Await(runtime_->ReadOutputAsync({})));
  RunLoop();
  EXPECT_EQ(LaunchOutcome(), PtyPromptOutcome::kAgentExited);
  EXPECT_TRUE(pty_->writes.empty());
}

TEST_F(PtyRuntimeTest, AGracefulStopDuringADialogAbandonsTheMessageWaitingItOut) {
  Make({});
  PtyMessageQueue::Enqueued sent = runtime_->SendUserInput("hello");
  // At 50 ms the text is pasted but its Enter, due at 150 ms, is not out yet. The dialog thus
  // catches the message halfway.
  Advance(50ms);
  runtime_->NoteTerminalDialog(true);
  Advance(200ms);  // the Enter's gate now waits out the dialog, without the lane
  auto stopped = StartVoid(runtime_->RequestGracefulStopAsync());
  Advance(500ms);
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(pty_->Bytes(), (std::vector<std::string>{BracketedPaste::Frame("hello"), "/exit", "\r"}))
      << "the stop took the lane the message handed back";
  ASSERT_TRUE(sent.write.IsDone());
  EXPECT_EQ(sent.write.Peek()->error().message, "The agent is stopping or has exited, so the message was not sent.");
  runtime_->NoteTerminalDialog(false);
  Advance(3s);
  // The one Enter is the stop's own, which followed "/exit".
  EXPECT_EQ(pty_->EntersAt().size(), 1u) << "the abandoned message is never submitted";
  PtyMessageQueue::Enqueued after = runtime_->SendUserInput("after the stop");
  Advance(1s);
  EXPECT_EQ(after.write.Peek()->error().message, "The agent is stopping or has exited, so the message was not sent.");
}

TEST_F(PtyRuntimeTest, AStopThatCannotTakeTheLaneWithinASecondWritesAnywayAndSuspendsTheLog) {
  std::shared_ptr<InputLog> log = OpenLog();
  Make({.submit_with_enter_ladder = true, .input_log = log, .agent_id = "a1"});
  runtime_->SendUserInput("hello");
  Advance(1200ms);  // three Enters out; the lane is held through the 1.2 s pause before the fourth
  ASSERT_EQ(pty_->EntersAt().size(), 3u);
  auto stopped = StartVoid(runtime_->RequestGracefulStopAsync());
  Advance(990ms);
  EXPECT_EQ(pty_->Bytes().back(), "\r") << "the stop waits for the lane up to 1 s";
  Advance(2500ms);
  EXPECT_TRUE(*stopped);
  std::vector<FakePty::Write> stop_writes;
  // Leaves out the message's paste and its first three Enters, all written before the stop gave up
  // waiting at 1200 + 1000 = 2200 ms.
  for (const FakePty::Write& write : pty_->writes) {
    if (write.at >= 2200ms) stop_writes.push_back(write);
  }
  // The stop's Enters come 120, 470, 1170 and 2370 ms after its "/exit" at 2200 ms, so at 2320,
  // 2670, 3370 and 4570 ms. The Enter at 2370 ms belongs to the message, counted from its paste at
  // 0 ms.
  EXPECT_EQ(stop_writes,
            (std::vector<FakePty::Write>{
                {2200ms, "/exit"}, {2320ms, "\r"}, {2370ms, "\r"}, {2670ms, "\r"}, {3370ms, "\r"}, {4570ms, "\r"}}))
      << "the message's last Enter at 2370 ms; the stop's own four on the ladder";
  EXPECT_EQ(log->SuspendedReason(), "a stop wrote to the terminal without the input lane");
}

TEST_F(PtyRuntimeTest, DispatchedInputIsAdmittedWhenWrittenOrWithItsPendingWrite) {
  Make({.agent_id = "a1"});
  auto direct = Start(runtime_->SendDispatchedInputAsync("now", kDispatch));
  EXPECT_FALSE(*direct) << "waits for the write";
  Advance(200ms);
  // Each star opens one layer: the operation has finished, it did not fail, and it yielded a
  // write. The write has its own completion, checked separately, since input can be admitted while
  // its write is still pending.
  ASSERT_TRUE(*direct && **direct && ***direct);
  EXPECT_TRUE((***direct)->IsDone()) << "written";

  auto interrupted = Start(runtime_->SendDispatchedInputAsync("then", kDispatch));
  Advance(50ms);
  runtime_->NoteTerminalDialog(true);
  RunLoop();
  ASSERT_TRUE(*interrupted && **interrupted && ***interrupted);
  EXPECT_FALSE((***interrupted)->IsDone()) << "a dialog came first: the write is still pending";
  runtime_->NoteTerminalDialog(false);
  Output("redrawn");
  Advance(2s);
  EXPECT_TRUE((***interrupted)->IsDone());
  EXPECT_EQ(pty_->EntersAt().size(), 2u);

  runtime_->NoteTerminalDialog(true);
  auto queued = Start(runtime_->SendDispatchedInputAsync("queued", kDispatch));
  ASSERT_TRUE(*queued && **queued && ***queued);
  EXPECT_FALSE((***queued)->IsDone());
}

TEST_F(PtyRuntimeTest, CompactionIsQueuedOnlyForClaudeAndCodexAndNotUnderADialog) {
  struct Case {
    std::string vendor;
    bool dialog;
    CompactionStart::Kind kind;
  };
  // The vendor is compared with its case, so a capitalised spelling of a supported name is
  // unsupported. An open dialog has its own answer, and in that case no write is handed back.
  for (const Case& c :
       {Case{"claude", false, CompactionStart::Kind::kStarted}, Case{"codex", true, CompactionStart::Kind::kPromptOpen},
        Case{"Claude", false, CompactionStart::Kind::kUnsupported},
        Case{"cursor", false, CompactionStart::Kind::kUnsupported}}) {
    SCOPED_TRACE(c.vendor);
    pty_ = MakeShared<FakePty>(clock_);
    Make({.vendor = c.vendor});
    runtime_->NoteTerminalDialog(c.dialog);
    CompactionStart start = runtime_->StartCompaction(kDispatch);
    EXPECT_EQ(start.kind, c.kind);
    EXPECT_EQ(start.written.has_value(), c.kind == CompactionStart::Kind::kStarted);
    Advance(500ms);
    EXPECT_EQ(pty_->PastedAt("/compact").has_value(), c.kind == CompactionStart::Kind::kStarted);
  }
}

TEST_F(PtyRuntimeTest, KeysAndRawInputCountAsOutOfLaneAndSuspendTheLogOnlyWhenTheyCanSubmit) {
  struct Case {
    const char* name;
    bool raw;
    std::string input;
    std::optional<std::string> suspended;
    bool second_enter;  // whether the follow-up still resubmits afterwards
  };
  // Two questions are kept apart: whether the input could have submitted something, which suspends
  // the log, and whether it may have changed what is typed, which forbids the second Enter. An
  // arrow key does just the latter. A cursor position report is the terminal's own reply, not
  // typing, so it does neither.
  const Case cases[] = {
      {"Enter key", false, "Enter", "a special key that can submit reached the terminal", false},
      {"arrow key", false, "ArrowDown", std::nullopt, false},
      {"raw line", true, "ls\r", "raw input that can submit reached the terminal", false},
      {"cursor position report", true, "\x1b[12;40R", std::nullopt, true},
      {"unknown key", false, "NoSuchKey", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pty_ = MakeShared<FakePty>(clock_);
    // Moves the shared clock on by 3 s after the new FakePty was made, so times in this test don't
    // start at 0 and the checks use counts. The logs must be closed before their folder is removed
    // below.
    EndRuntimeAndLogs();
    std::filesystem::remove_all(root_ / "input-logs");
    Make({.hooks_report_turns = true, .input_log = OpenLog(), .agent_id = "a1"});
    runtime_->SendUserInput("question");
    Advance(200ms);
    ASSERT_EQ(pty_->EntersAt().size(), 1u);
    Result<void> sent =
        c.raw ? Await(runtime_->SendRawInputAsync(c.input)) : Await(runtime_->SendSpecialKeyAsync(c.input));
    EXPECT_TRUE(sent);
    Advance(11s);
    ASSERT_TRUE(runtime_->Messages().FollowUpConfirmation() && runtime_->Messages().FollowUpConfirmation()->IsDone());
    EXPECT_EQ(logs_->Open("agent-key")->SuspendedReason(), c.suspended);
    // The person's own Enter is logged as a lone carriage return too and has to be taken off. The
    // raw line needs no such correction, because its carriage return is part of a longer write.
    const size_t enters = pty_->EntersAt().size() - (c.input == "Enter" ? 1 : 0);
    EXPECT_EQ(enters, c.second_enter ? 2u : 1u);
  }
}

TEST_F(PtyRuntimeTest, WheelReportsPassOnlyWhileTheProgramReportsTheMouse) {
  Make({});
  // ESC [ < 64 ; 10 ; 5 M, a wheel-up press.
  const std::string report = "\x1b[<64;10;5M";
  const std::string key = "Wheel:G1s8NjQ7MTA7NU0=";
  // Makes sure that the key really stands for the report, so the empty log below can't come from a
  // key that failed to decode.
  ASSERT_EQ(TerminalScrollKey::TryDecode(key), report);
  ASSERT_TRUE(Await(runtime_->SendSpecialKeyAsync(key)));
  EXPECT_TRUE(pty_->writes.empty());
  // Mode 1000 turns mouse reporting on. Before that the same key is accepted without an error but
  // dropped.
  Output("\x1b[?1000h");
  ASSERT_TRUE(Await(runtime_->SendSpecialKeyAsync(key)));
  EXPECT_EQ(pty_->Bytes(), std::vector<std::string>{report});
}

TEST_F(PtyRuntimeTest, TheInputLogIsSettledByWhatReachedTheProgram) {
  struct Case {
    const char* name;
    bool fail_writes;
    bool exited;
    std::optional<std::string> suspended;
    size_t entries_left;
    bool written;
  };
  // A paste that failed may have reached the program in part, so its entry stays and the log is
  // suspended. If the agent was gone beforehand nothing can have arrived, so the entry is taken
  // back and the log stays in use.
  const Case cases[] = {
      {"submitted", false, false, std::nullopt, 1, true},
      {"paste failed", true, false, "a message failed after its paste started", 1, false},
      {"agent gone before the paste", false, true, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pty_ = MakeShared<FakePty>(clock_);
    pty_->fail_writes = c.fail_writes;
    pty_->exited = c.exited;
    EndRuntimeAndLogs();
    std::filesystem::remove_all(root_ / "input-logs");
    std::shared_ptr<InputLog> log = OpenLog();
    // The text has to count as a person's, or it would get no entry and there would be nothing to
    // settle.
    Make({.input_log = log, .agent_id = "a1"}, MakeShared<FixedPersonText>(true));
    PtyMessageQueue::Enqueued sent = runtime_->SendUserInput("hello");
    Advance(500ms);
    ASSERT_TRUE(sent.write.IsDone());
    EXPECT_EQ(sent.write.Peek()->has_value(), c.written);
    InputLogState state = log->Snapshot();
    EXPECT_EQ(log->SuspendedReason(), c.suspended);
    ASSERT_EQ(state.entries->size(), c.entries_left);
    if (c.entries_left == 1 && !c.fail_writes) EXPECT_TRUE((*state.entries)[0]->written);
  }
}

TEST_F(PtyRuntimeTest, ATextTheClassifierDoesNotTakeForAPersonsIsNotEnteredInTheLog) {
  std::shared_ptr<InputLog> log = OpenLog();
  Make({.input_log = log, .agent_id = "a1"});
  runtime_->SendUserInput("hello");
  Advance(500ms);
  EXPECT_TRUE(log->Snapshot().entries->empty());
  EXPECT_EQ(log->SuspendedReason(), std::nullopt);
}

TEST_F(PtyRuntimeTest, ARecordedRuntimeMustNameItsAgent) {
  std::shared_ptr<InputLog> log = OpenLog();
  // A missing and an empty agent id are refused alike. The id is required because a log is given;
  // other tests create runtimes with neither.
  for (std::optional<std::string> agent : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto made = PtyHostedAgentRuntime::Create(
        io_.get_executor(), pty_, clock_, Logger("pty"), MakeShared<FixedPersonText>(false),
        PtyRuntimeSettings{.vendor = "claude", .input_log = log, .agent_id = agent});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, ErrorReason::kArgument);
    EXPECT_EQ(made.error().subject, "agentId");
  }
}

TEST_F(PtyRuntimeTest, DisposalFailsTheWaitingMessagesWithCancellation) {
  Make({.awaits_session_start = true});
  ASSERT_TRUE(runtime_->DeliverLaunchPrompt("go", std::nullopt));
  PtyMessageQueue::Enqueued waiting = runtime_->SendUserInput("waiting");
  PtyMessageQueue::Enqueued behind = runtime_->SendUserInput("behind");
  // Stays well before the launch prompt's overdue point, after which the waiting messages would
  // already have been refused with a different error.
  Advance(5s);
  Await([](std::shared_ptr<PtyHostedAgentRuntime> runtime) -> asio::awaitable<bool> {
    co_await runtime->DisposeAsync();
    co_return true;
  }(runtime_));
  Advance(100ms);
  EXPECT_EQ(LaunchOutcome(), PtyPromptOutcome::kCancelled);
  for (const InputWrite& write : {waiting.write, behind.write}) {
    ASSERT_TRUE(write.IsDone());
    EXPECT_EQ(write.Peek()->error().code, ErrorReason::kCancelled);
  }
  EXPECT_TRUE(pty_->writes.empty());
  EXPECT_TRUE(pty_->disposed);
  EXPECT_FALSE(Await(runtime_->ResubmitAsync(nullptr)));
}

TEST_F(PtyRuntimeTest, ResubmitPressesEnterOnlyWhenTheMessageIsStillUnansweredAndNoDialogShows) {
  Make({});
  // Finishes without the clock moving: the Enter goes out at once, with no paste before it. It is
  // the one Enter counted at the end, since the other two calls press nothing.
  EXPECT_TRUE(Await(runtime_->ResubmitAsync([] { return true; })));
  EXPECT_FALSE(Await(runtime_->ResubmitAsync([] { return false; })));
  runtime_->NoteTerminalDialog(true);
  EXPECT_FALSE(Await(runtime_->ResubmitAsync([] { return true; })));
  EXPECT_EQ(pty_->EntersAt().size(), 1u);
}

}  // namespace
}  // namespace drav
