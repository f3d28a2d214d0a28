#include "daemon/vendors/pi/pi_rpc_hosted_agent_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/process/process_spawn.h"
#include "daemon/vendors/pi/pi_reviewer_launch.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/acp_activity_doubles.h"
#include "tests/support/acp_interaction_doubles.h"
#include "tests/support/build_paths.h"
#include "tests/support/commands_listener_double.h"
#include "tests/support/manual_clock.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::AwaitInTest;

// The runtime over the stand-in Pi (tests/support/fake_pi_rpc.py) on real
// pipes.
class PiRpcHostedAgentRuntimeTest : public ::testing::Test {
 protected:
  // Covers tests that end, or stop at a failed assertion, with a runtime still in place. This body
  // runs before any member is destroyed, so io_ can still carry the disposal. A test that has
  // disposed by hand also resets runtime_, which keeps this from disposing twice.
  ~PiRpcHostedAgentRuntimeTest() override {
    if (runtime_) Dispose();
  }

  // `reviewer`: the runtime hosts an unattended reviewer, whose launch
  // directory is launch_dir_.
  void Build(const std::string& scenario, bool reviewer = false) {
    std::optional<PiReviewerSetup> reviewer_setup;
    if (reviewer) {
      // The counter gives each reviewer launch of a test its own name, \"a1\" and then \"a2\",
      // under the same temporary directory.
      Result<PiReviewerLaunchPaths> paths = PiReviewerLaunchDir::Create(
          dir_.path(), "E", "a" + std::to_string(++launches_), "{}", Logger("pi-runtime-test"));
      ASSERT_TRUE(paths) << paths.error().message;
      launch_dir_ = paths->dir;
      reviewer_setup = PiReviewerSetup{.launch_dir = paths->dir, .state_directory = dir_.path()};
    }
    // Has to be on disk before the child starts, as the child gets only its path. A later Build in
    // the same test overwrites it.
    testing_support::WriteText(dir_ / "scenario.json", scenario);
    SpawnRequest request{.file_name = testing_support::PythonInterpreter(),
                         .args = {std::string(DRAV_SOURCE_DIR) + "/tests/support/fake_pi_rpc.py",
                                  dir_ / "scenario.json", dir_ / "stdin.log"},
                         .environment = ChildEnvironment({})};
    Result<std::unique_ptr<LineProtocolChild>> process =
        StartPiRpcChild(io_.get_executor(), std::move(request), clock_, Logger("pi-runtime-test"));
    ASSERT_TRUE(process) << process.error().message;
    runtime_ = std::make_unique<PiRpcHostedAgentRuntime>(
        io_.get_executor(), std::move(*process), Logger("pi-runtime-test"), clock_, activity_, route_,
        PiRuntimeSetup{
            .agent_id = "a1", .initial_model = "factory-model", .cwd = "/work/tree", .reviewer = reviewer_setup});
  }

  // Gives nullopt while there is no verdict, so a test can compare against either a reason or its
  // absence.
  std::optional<std::string> VerdictReason() const {
    std::optional<TerminationVerdict> verdict = runtime_->ReadTerminationVerdict();
    return verdict ? std::optional(verdict->reason) : std::nullopt;
  }

  // Counts lines that contain the fragment, not occurrences: a line holding it twice adds one.
  // Lines of earlier runs in the same test count too.
  int CountLines(std::string_view fragment) const {
    int count = 0;
    for (const std::string& line : Lines()) count += line.find(fragment) != std::string::npos;
    return count;
  }

  // Runs io_ until the handshake has succeeded or failed. A wait that yields nothing becomes a
  // \"no answer\" error, so callers handle a single kind of failure.
  Result<Done> Ready() {
    std::optional<Result<Done>> ready = AwaitInTest(io_, runtime_->SessionReady().Wait());
    return ready ? *ready : Result<Done>(Error::Make("test", "no answer"));
  }

  // Success means that the runtime took the prompt, not that Pi accepted it; a refusal by Pi
  // arrives later as a system_note envelope.
  Result<void> Send(const std::string& text) {
    std::optional<Result<void>> sent = AwaitInTest(io_, runtime_->SendAsync(text, std::nullopt));
    return sent ? *sent : Result<void>(Error::Make("test", "no answer"));
  }

  void Dispose() {
    // The runtime comes in as a parameter because a coroutine lambda's captures live in the lambda
    // object and not in the coroutine's frame.
    EXPECT_TRUE(AwaitInTest(io_, [](PiRpcHostedAgentRuntime& runtime) -> asio::awaitable<bool> {
      co_await runtime.DisposeAsync();
      co_return true;
    }(*runtime_)));
  }

  // Build does not clear this log, so after a second Build it still starts with the first run's
  // lines.
  std::vector<std::string> Lines() const { return testing_support::ReadLines(dir_ / "stdin.log"); }

  // "kind:text" of every envelope read so far and of those queued now.
  std::vector<std::string> Transcript() {
    // Reading takes an envelope off the runtime's queue, so each one is kept in transcript_;
    // otherwise a second call would miss what the first had read.
    while (std::optional<AcpEventEnvelope> next = runtime_->TryReadEnvelope()) {
      transcript_.push_back(next->kind + ":" + next->text.value_or(""));
    }
    return transcript_;
  }

  // Looks for a whole \"kind:text\" entry, not a part of one, and drains the queue again at each
  // check.
  bool TranscriptHas(const std::string& entry) {
    return testing_support::WaitUntil(io_, [&] {
      const std::vector<std::string> now = Transcript();
      return std::find(now.begin(), now.end(), entry) != now.end();
    });
  }

  testing_support::TempDir dir_;
  testing_support::ManualClock clock_;
  asio::io_context io_;
  Shared<testing_support::RecordingAcpActivity> activity_ = MakeShared<testing_support::RecordingAcpActivity>();
  testing_support::ScriptedInteractionRoute route_;
  // Declared after the clock, io_ and the route, so it is destroyed before them.
  std::unique_ptr<PiRpcHostedAgentRuntime> runtime_;
  std::vector<std::string> transcript_;
  int launches_ = 0;
  // Set only by a reviewer Build, and kept after disposal so that a test can check that the
  // directory is gone.
  std::string launch_dir_;
};

TEST_F(PiRpcHostedAgentRuntimeTest, TheHandshakeReadsTheSessionOrFailsWithItsFault) {
  struct Case {
    std::string scenario;
    std::string fault;  // empty: ready
    std::optional<std::string> model;
  };
  const std::vector<Case> cases = {
      {R"({"state":{"sessionId":"s1","sessionFile":"/s/s1.jsonl","model":{"id":"m-id","name":"m-name"}}})", "", "m-id"},
      {R"({"state":{"sessionId":"s1","model":{"name":"m-name"}}})", "", "m-name"},
      {R"({"state":{"sessionId":"s1","model":"plain"}})", "", "plain"},
      {R"({"state":{"sessionId":"s1","model":5}})", "", std::nullopt},
      {R"({"refuse_state":true})", "Pi: get_state was refused (agentId=a1).", std::nullopt},
      {R"({"state":{"sessionId":""}})", "Pi: get_state answered without a sessionId (agentId=a1).", std::nullopt},
      {R"({"exit_after":1})", "Pi: the hosted session ended before its identity handshake completed (agentId=a1).",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Build(c.scenario);
    const Result<Done> ready = Ready();
    if (c.fault.empty()) {
      ASSERT_TRUE(ready) << ready.error().message;
      EXPECT_EQ(runtime_->AcpSessionId(), "s1");
      EXPECT_EQ(runtime_->ResolvedModel(), c.model);
    } else {
      ASSERT_FALSE(ready);
      EXPECT_EQ(ready.error().message, c.fault);
    }
    // The next case builds anew, so this runtime is shut down first; the reset also tells the
    // destructor that nothing is left to dispose.
    Dispose();
    runtime_.reset();
  }
  EXPECT_EQ(Lines().front(), R"({"id":"init-state","type":"get_state"})");
}

TEST_F(PiRpcHostedAgentRuntimeTest, EachSentPromptDropsExactlyOneEchoOfItsText) {
  // Two echoes per prompt and the same text sent twice tell \"drop one echo per send\" from \"drop
  // whatever has this text\": each turn must show two user messages, ours and the second echo.
  Build(R"({"echoes":2,"commands":[{"name":"review","description":"Review the change"}]})");
  std::vector<HostedAgentCommandList> listed;
  runtime_->OnCommandsAvailable(MakeShared<testing_support::FnCommandsListener>(
      [&](const HostedAgentCommandList& commands) { listed.push_back(commands); }));
  // Sent before the handshake has been awaited. The log must still show get_state ahead of the
  // prompt, as checked below.
  ASSERT_TRUE(Send("same"));
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(TranscriptHas("assistant_text:echo: same"));
  ASSERT_TRUE(Send("same"));
  // Each turn yields five envelopes (two user messages, the answer, usage and token usage), so two
  // turns make ten.
  ASSERT_TRUE(testing_support::WaitUntil(io_, [&] { return Transcript().size() >= 10; }))
      << ::testing::PrintToString(Transcript());
  // Ours first, then Pi's second echo of each (the first is dropped).
  EXPECT_EQ(Transcript(),
            (std::vector<std::string>{"user_message:same", "user_message:same", "assistant_text:echo: same",
                                      "usage:", "token_usage:", "user_message:same", "user_message:same",
                                      "assistant_text:echo: same", "usage:", "token_usage:"}));
  const std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"id":"init-state","type":"get_state"})");
  EXPECT_EQ(lines[1], R"({"id":"drav-1","type":"prompt","message":"same","streamingBehavior":"followUp"})");
  // The command list arrives on its own schedule, not tied to either turn, hence a separate wait.
  EXPECT_TRUE(testing_support::WaitUntil(io_, [&] { return !listed.empty(); }));
  EXPECT_EQ(listed.at(0), (HostedAgentCommandList{{.name = "review", .description = "Review the change"}}));
  // Both turns settled.
  EXPECT_TRUE(AwaitInTest(io_, [](PiRpcHostedAgentRuntime& runtime) -> asio::awaitable<bool> {
    co_await runtime.WaitForTurnIdleAsync({});
    co_return true;
  }(*runtime_)));
}

TEST_F(PiRpcHostedAgentRuntimeTest, ARefusedPromptLeavesItsNoteAndAPromptToAnEndedPiFails) {
  Build(R"({"refuse_prompts":true,"exit_after":4})");
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(Send("first"));
  ASSERT_TRUE(TranscriptHas("system_note:Your message was not accepted: busy"));
  // The fourth line (after the handshake, the command list and the first prompt) ends the stand-in; a prompt after its
  // end is not delivered.
  ASSERT_TRUE(Send("second"));
  ASSERT_TRUE(testing_support::WaitUntil(io_, [&] { return runtime_->HasExited(); }));
  ASSERT_TRUE(testing_support::WaitUntil(io_, [&] {
    return std::find(Transcript().begin(), Transcript().end(), "user_message:second") != transcript_.end();
  }));
  // A prompt to the ended Pi fails; its session's transcript is complete,
  // so nothing more is recorded.
  std::optional<Result<void>> late = AwaitInTest(io_, runtime_->SendAsync("third", std::nullopt));
  // The first check is that the send finished at all, the second that it finished with an error; a
  // prompt to an ended Pi must not hang.
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  // The session ended: the output and the envelopes end too.
  EXPECT_TRUE(AwaitInTest(io_,
                          [](PiRpcHostedAgentRuntime& runtime) -> asio::awaitable<bool> {
                            // Stops at the first empty result, which marks the end of the stream.
                            // If the stream never ended, the await would give no value and
                            // value_or(false) would fail the test.
                            while (co_await runtime.ReadEnvelopeAsync({})) {
                            }
                            co_await runtime.WaitForEndAsync({});
                            co_return true;
                          }(*runtime_))
                  .value_or(false));
}

TEST_F(PiRpcHostedAgentRuntimeTest, ADialogIsAskedOnceTheSessionIsBoundAndCancelledWhenItIsNot) {
  Build(
      R"({"start":[{"type":"extension_ui_request","id":"ui-1","method":"select","title":"Pick","options":["a","b"]}]})");
  ASSERT_TRUE(Ready());
  // Option ids are positions counted from zero: of \"a\" and \"b\", id \"1\" picks \"b\", the
  // value expected in the response line.
  route_.decisions.push_back(AcpInteractionDecision{.outcome = "answered", .selected_option_id = "1"});
  // Nothing is asked before the bind settles.
  testing_support::RunReadyHandlers(io_);
  EXPECT_TRUE(route_.asked.empty());
  // Releases the dialog held since the start; the route's scripted decision then goes back to Pi
  // under the dialog's own id.
  runtime_->ServerBindSettled(true);
  const std::string chosen = R"({"type":"extension_ui_response","id":"ui-1","value":"b"})";
  ASSERT_TRUE(testing_support::WaitUntil(io_, [&] {
    const std::vector<std::string> lines = Lines();
    return std::find(lines.begin(), lines.end(), chosen) != lines.end();
  })) << ::testing::PrintToString(Lines());
  ASSERT_EQ(route_.asked.size(), 1u);
  EXPECT_EQ(route_.asked[0].prompt, "Pick");
  EXPECT_EQ(route_.asked[0].acp_session_id, "pi-session-1");
  Dispose();
  runtime_.reset();

  Build(R"({"start":[{"type":"extension_ui_request","id":"ui-2","method":"input","title":"Name"}]})");
  ASSERT_TRUE(Ready());
  // With the bind failed there is nobody to ask, but Pi still waits for a reply, so the dialog is
  // answered as cancelled.
  runtime_->ServerBindSettled(false);
  const std::string cancelled = R"({"type":"extension_ui_response","id":"ui-2","cancelled":true})";
  EXPECT_TRUE(testing_support::WaitUntil(io_, [&] {
    const std::vector<std::string> lines = Lines();
    return std::find(lines.begin(), lines.end(), cancelled) != lines.end();
  })) << ::testing::PrintToString(Lines());
  // The route is shared by both runs: the one question is that of the first, and the second added
  // none.
  EXPECT_EQ(route_.asked.size(), 1u);
}

TEST_F(PiRpcHostedAgentRuntimeTest, EscapeSendsAnAbortAndOtherKeysSendNothing) {
  Build("{}");
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(AwaitInTest(io_, runtime_->SendSpecialKeyAsync("Escape")).value_or(Error::Make("test", "none")));
  // A key without a meaning for Pi is a success that writes nothing, not an error. An await
  // without an answer does count as a failure here.
  ASSERT_TRUE(AwaitInTest(io_, runtime_->SendSpecialKeyAsync("tab")).value_or(Error::Make("test", "none")));
  static_assert(!std::derived_from<PiRpcHostedAgentRuntime, IAgentTerminal>, "a Pi agent has no terminal");
  ASSERT_TRUE(testing_support::WaitUntil(io_, [&] {
    for (const std::string& line : Lines()) {
      if (line.find(R"("type":"abort")") != std::string::npos) return true;
    }
    return false;
  }));
  int aborts = 0;
  for (const std::string& line : Lines()) aborts += line.find(R"("type":"abort")") != std::string::npos;
  EXPECT_EQ(aborts, 1);
  // A graceful stop: the abort, then the end of input, and the stand-in ends.
  EXPECT_TRUE(AwaitInTest(io_,
                          [](PiRpcHostedAgentRuntime& runtime) -> asio::awaitable<bool> {
                            // HasExited is read right after the await, so the graceful stop may
                            // return only once the child has ended.
                            co_await runtime.RequestGracefulStopAsync();
                            co_return runtime.HasExited();
                          }(*runtime_))
                  .value_or(false));
}

// A reviewer that Pi asks a question has nobody to answer it: it is reaped
// (abort, then kill) and the reason is its verdict; a later reason, such as
// a prompt Pi would run as a command, neither replaces it nor writes it.
TEST_F(PiRpcHostedAgentRuntimeTest, AReviewerAskedADialogIsReapedOnceWithTheFirstReason) {
  Build(R"({"start":[{"type":"extension_ui_request","id":"ui-1","method":"confirm","title":"Go?"}]})", true);
  ASSERT_TRUE(testing_support::WaitUntil(io_, [&] { return runtime_->HasExited(); }));
  EXPECT_EQ(VerdictReason(), "pi_reviewer_unexpected_dialog");
  EXPECT_TRUE(route_.asked.empty());
  // The dialog is neither passed to the route nor answered on the pipe, not even with a
  // cancellation.
  EXPECT_EQ(CountLines("extension_ui_response"), 0);

  // The child has already ended, yet the error is about the command: the text is checked before
  // delivery is tried. Leading blanks are skipped, so \"  /compact now\" counts as a command.
  const Result<void> command = Send("  /compact now");
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message,
            "pi_reviewer_prompt_is_command: a reviewer prompt may not begin with '/', which Pi runs as a command.");
  EXPECT_EQ(VerdictReason(), "pi_reviewer_unexpected_dialog");
  EXPECT_EQ(CountLines("compact"), 0);
  // The exit alone leaves the launch directory in place; disposal removes it.
  EXPECT_TRUE(std::filesystem::exists(launch_dir_));
  Dispose();
  EXPECT_FALSE(std::filesystem::exists(launch_dir_));
  runtime_.reset();

  // A command prompt reaps a reviewer that was fine; "/" later in the text
  // is an ordinary prompt.
  Build("{}", true);
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(Send("review a/b.cc"));
  ASSERT_TRUE(TranscriptHas("assistant_text:echo: review a/b.cc"));
  ASSERT_FALSE(Send("\t/skill"));
  // The refused send can return before the child is gone, so the exit is awaited separately.
  ASSERT_TRUE(testing_support::WaitUntil(io_, [&] { return runtime_->HasExited(); }));
  EXPECT_EQ(VerdictReason(), "pi_reviewer_prompt_is_command");
  EXPECT_EQ(CountLines("skill"), 0);
  // The log covers both reviewer runs: unlike an ordinary session, a reviewer's does not ask for
  // the command list.
  EXPECT_EQ(CountLines(R"("type":"get_commands")"), 0);
}

TEST_F(PiRpcHostedAgentRuntimeTest, AReviewerSilentForTheRoundLimitIsReapedAndAnIdleOneIsNot) {
  // Moves the manual clock on by an hour whenever 50 ms pass quietly, so hours of silence take a
  // fraction of a second.
  const testing_support::WhenQuiet hour_passes{std::chrono::milliseconds(50),
                                               [&] { clock_.Advance(std::chrono::minutes(60)); }};
  // Between rounds nothing is outstanding: an hour of silence is fine.
  Build("{}", true);
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(Send("round 1"));
  // Awaited without hour_passes, so the clock stands still while the round is being answered.
  ASSERT_TRUE(TranscriptHas("assistant_text:echo: round 1"));
  const Clock::SteadyTime start = clock_.SteadyNow();
  // The condition needs three hours on the clock and a verdict. Since a verdict stays once given,
  // an early one would be seen here too; without one the wait runs its two seconds and returns
  // false, as expected.
  EXPECT_FALSE(testing_support::WaitUntil(
      io_, [&] { return clock_.SteadyNow() - start >= std::chrono::hours(3) && VerdictReason(); }, hour_passes,
      std::chrono::seconds(2)));
  EXPECT_EQ(VerdictReason(), std::nullopt);
  EXPECT_FALSE(runtime_->HasExited());
  Dispose();
  runtime_.reset();

  // Pi accepts the prompt and then says nothing.
  Build(R"({"silent_prompts":true})", true);
  ASSERT_TRUE(Ready());
  ASSERT_TRUE(Send("round 1"));
  // The prompt is outstanding this time, so the same passing hours must end in a reap.
  ASSERT_TRUE(testing_support::WaitUntil(
      io_, [&] { return runtime_->HasExited(); }, hour_passes));
  EXPECT_EQ(VerdictReason(), "pi_reviewer_turn_timeout");
  // The stand-in's log holds both runs: the abort came last, once. The
  // abort was written before the kill, and the log's keeper outlives the
  // kill, so it may land in the log just after the exit.
  EXPECT_TRUE(testing_support::WaitUntil(io_, [&] {
    const std::vector<std::string> lines = Lines();
    // Request ids start again with each runtime: the silent prompt took drav-1, which leaves
    // drav-2 for the abort.
    return !lines.empty() && lines.back() == R"({"id":"drav-2","type":"abort"})";
  })) << ::testing::PrintToString(Lines());
  // One abort across both runs also means that the idle reviewer, its disposal included, wrote
  // none.
  EXPECT_EQ(CountLines(R"("type":"abort")"), 1);
}

}  // namespace
}  // namespace drav
