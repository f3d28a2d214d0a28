// The ACP hosted runtime against a real scripted agent over real pipes, with
// the runtime's deadlines and reconnect waits on a manual clock.

#include "daemon/acp/runtime/acp_hosted_runtime.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "daemon/acp/acp_metrics.h"
#include "daemon/acp/runtime/acp_runtime_notes.h"
#include "daemon/acp/runtime/acp_transcript_forwarder.h"
#include "daemon/acp/vendor_tables/acp_vendor_table.h"
#include "recording/redaction/secret_line_redactor.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/acp_activity_doubles.h"
#include "tests/support/acp_interaction_doubles.h"
#include "tests/support/build_paths.h"
#include "tests/support/captured_log.h"
#include "tests/support/commands_listener_double.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process_test_util.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

using testing_support::AwaitInTest;
using testing_support::FailTestOnException;
using testing_support::WaitFor;

// The agent's command-line flags choose how the handshake behaves, such as "--init silent" or
// "--load refuse", and the prefix of a prompt chooses what a turn does, such as "say:", "block:"
// or "fail:".
const std::string kRuntimeAgent = std::string(DRAV_SOURCE_DIR) + "/tests/support/acp_runtime_agent.py";

// Make spawns the agent and builds a runtime on it, Start runs the handshake, and the tests then
// drive io_ with WaitIo until a condition holds. What happened is read from three places: journal_
// holds the envelopes the runtime wrote, the agent's log holds the frames that reached the child,
// and the doubles hold stages and pids. Child and pipes work in real time, while the runtime's
// deadlines move only when a test advances clock_.
class AcpHostedRuntimeTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
  }

  void TearDown() override {
    // The runtime goes first, while the loop can still run its tasks to their end and the agent's
    // log directory still exists.
    DisposeRuntime();
    io_.restart();
    io_.poll();
    ScratchDirTest::TearDown();
  }

  // Disposal ends every task of the runtime: none keeps it alive after.
  void DisposeRuntime() {
    // The early return lets tests that build several runtimes dispose each one themselves and
    // still pass through TearDown.
    if (!runtime_) return;
    Run(runtime_->DisposeAsync());
    // The runtime's tasks hold shared pointers to it, so a count of one means that only runtime_
    // is left. The wait runs the loop, giving the ended tasks the chance to unwind and drop
    // theirs.
    EXPECT_TRUE(WaitIo([&] { return runtime_.use_count() == 1; })) << "a task of the runtime outlived its disposal";
    runtime_.reset();
  }

  // Each incarnation of the agent gets this same path, so one log shows the frames across a
  // reconnect. Tests that loop over cases and count frames remove it between them.
  std::string AgentLog() const { return (root_ / "received.log").string(); }

  std::unique_ptr<AcpChildProcess> StartAgent(const std::vector<std::string>& extra) {
    std::vector<std::string> args{kRuntimeAgent, "--log", AgentLog()};
    args.insert(args.end(), extra.begin(), extra.end());
    SpawnRequest request{testing_support::PythonInterpreter(), args, ChildEnvironment({}), ""};
    // The child process gets the system clock and not clock_, so none of its own waits show up in
    // the waiter counts that tests use to tell when a runtime deadline is armed.
    auto child = AcpChildProcess::Start(io_.get_executor(), request, SystemClock(), Logger("test.acp.runtime.child"),
                                        false, "cursor");
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
    // A failed spawn is recorded as a test failure and returned as null, which Make and Respawn
    // both check for.
    return child ? std::move(*child) : nullptr;
  }

  // No reconnect support is set here, so with these options the child's death ends the session;
  // tests of reconnecting add it themselves.
  AcpHostedRuntimeOptions BaseOptions() {
    AcpHostedRuntimeOptions options{.activity = activity_};
    options.agent_id = "agent-1";
    options.journal = std::make_shared<testing_support::EnvelopeJournal>(journal_);
    return options;
  }

  // Starts the replacement children for a reconnect and counts the attempts in the fixture. It
  // holds the fixture by reference, which works because the runtime is disposed before the fixture
  // goes away.
  struct Respawner final : IAcpRespawner {
    Respawner(AcpHostedRuntimeTest& test, std::vector<std::vector<std::string>> args)
        : test(test), respawn_args(std::move(args)) {}
    Result<std::unique_ptr<AcpChildProcess>> Respawn() override {
      // The attempt is counted before the spawn, so failed spawns count too. The index past the
      // last list is held at the last one: with a single list, attempts 0, 1 and 2 all use list 0.
      // The test for an empty outer list must come first, since size() - 1 would wrap around
      // there.
      const size_t index = test.respawns_++;
      std::vector<std::string> args =
          respawn_args.empty() ? test.first_args_ : respawn_args[std::min(index, respawn_args.size() - 1)];
      std::unique_ptr<AcpChildProcess> child = test.StartAgent(args);
      if (!child) return Error::Make("io", "spawn failed");
      return child;
    }
    AcpHostedRuntimeTest& test;
    const std::vector<std::vector<std::string>> respawn_args;
  };

  // Reconnects spawn the same agent with `respawn_args` (the first
  // incarnation's arguments when none), one list per attempt in turn.
  AcpReconnectSupport Reconnect(std::vector<std::vector<std::string>> respawn_args = {}) {
    // The back-off runs on the manual clock, while the process tree is the real system one; a test
    // that counts clock waiters takes the tree out again.
    return AcpReconnectSupport{.respawn = MakeShared<Respawner>(*this, std::move(respawn_args)),
                               .clock = clock_,
                               .pid_record = pid_record_,
                               .process_tree = MakeShared<SystemAcpProcessTree>()};
  }

  // Returns void because a fatal gtest assertion can only be used in such a function. A failure in
  // here leaves only Make, not the test that called it.
  void Make(std::vector<std::string> args, AcpHostedRuntimeOptions options,
            const AcpVendorDescriptor& descriptor = AcpVendorDescriptors::Cursor()) {
    // Kept for respawns without their own arguments, which start the same agent again.
    first_args_ = args;
    std::unique_ptr<AcpChildProcess> child = StartAgent(args);
    ASSERT_NE(child, nullptr);
    // The connection is built from the child's handle before the child itself is moved into the
    // runtime; the other order would read a moved-from pointer.
    auto connection = std::make_unique<AcpConnection>(child->Child(), Logger("test.acp.runtime"), false);
    runtime_ = AcpHostedRuntime::Create(io_.get_executor(), std::move(child), std::move(connection), descriptor,
                                        std::move(options), clock_);
  }

  Result<void> Start(AcpStartRequest request = {}) {
    // Tests that do not care about the directory leave it empty and get the scratch directory.
    if (request.cwd.empty()) request.cwd = root_.string();
    auto result = AwaitInTest(io_, runtime_->StartAsync(std::move(request), {}));
    EXPECT_TRUE(result.has_value());
    // A start that did not finish comes back as an ordinary error, so the caller's own assertion
    // fails instead of an empty optional being read.
    return result ? *result : Result<void>(Error::Make("test", "start did not finish"));
  }

  template <typename T>
  T Await(boost::asio::awaitable<T> task) {
    auto result = AwaitInTest(io_, std::move(task));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

  void Run(boost::asio::awaitable<void> task) {
    // Turns a void task into one with a value, since the helper reports completion through an
    // optional.
    auto wrapped = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    EXPECT_TRUE(AwaitInTest(io_, wrapped(std::move(task))).has_value());
  }

  // Returns once the input is admitted to the queue, not once it is written to the agent; that is
  // why fifty inputs can be sent behind a blocked turn. A test that needs the write uses
  // SendUserInputAndWaitForWriteAsync.
  void Send(std::string text) {
    Result<void> sent = Await(runtime_->SendUserInputAsync(std::move(text)));
    EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error().message);
  }

  // The frames the agent received (every incarnation) whose method is `method`.
  std::vector<boost::json::object> Received(std::string_view method) const {
    std::vector<boost::json::object> frames;
    // The log is read afresh on each call, so a polling condition sees the frames that arrived
    // since the last look.
    std::ifstream in(AgentLog());
    for (std::string line; std::getline(in, line);) {
      boost::json::value value = boost::json::parse(line);
      if (!value.is_object()) continue;
      const boost::json::value* m = value.get_object().if_contains("method");
      // An empty `method` selects the frames that carry none, which are the runtime's replies to
      // requests the agent made.
      if (method.empty() ? m == nullptr : (m != nullptr && m->is_string() && m->get_string() == method)) {
        frames.push_back(value.get_object());
      }
    }
    return frames;
  }

  std::vector<std::string> NoteTexts() const {
    std::vector<std::string> texts;
    for (const AcpEventEnvelope& e : journal_) {
      if (e.kind == "system_note") texts.push_back(e.text.value_or(""));
    }
    return texts;
  }

  size_t CountKind(std::string_view kind) const {
    size_t count = 0;
    for (const AcpEventEnvelope& e : journal_) count += e.kind == kind ? 1 : 0;
    return count;
  }

  // The whole text must match, so a streamed answer is found only once its chunks have been joined
  // into one envelope.
  bool Journaled(std::string_view kind, std::string_view text) const {
    for (const AcpEventEnvelope& e : journal_) {
      if (e.kind == kind && e.text == text) return true;
    }
    return false;
  }

  // Runs the loop between looks at the condition. It does not move clock_, so a wait on a runtime
  // deadline also needs an Advance.
  bool WaitIo(const std::function<bool()>& condition) { return WaitFor(condition, &io_); }

  // The clock outlives the loop whose waits refer to it.
  testing_support::ManualClock clock_;
  boost::asio::io_context io_;
  std::shared_ptr<AcpHostedRuntime> runtime_;
  // The journal's record of written envelopes is separate from the queue that TryReadEnvelope
  // empties: reading the queue takes nothing away from here.
  std::vector<AcpEventEnvelope> journal_;
  Shared<testing_support::RecordingAcpActivity> activity_ = MakeShared<testing_support::RecordingAcpActivity>();
  // A reference into the double above, which must therefore be declared before it.
  std::vector<std::string>& stages_ = activity_->stages;
  std::vector<std::string> first_args_;
  // Counts spawns over the whole fixture, not per runtime, so a test with several cases resets it.
  size_t respawns_ = 0;
  Shared<testing_support::RecordingAcpPidRecord> pid_record_ = MakeShared<testing_support::RecordingAcpPidRecord>();
  std::vector<pid_t>& recorded_pids_ = pid_record_->pids;
  int& pid_clears_ = pid_record_->clears;
};

// Each way a handshake can fail has its own code and message, and the activity stages stop at the
// point that was reached.
TEST_F(AcpHostedRuntimeTest, HandshakeFailuresKeepTheirOwnTexts) {
  // `wedged` marks the cases in which the agent never answers, so that only the stage deadline
  // ends the start. `stages` is both an expectation and, for those cases, the way to tell which
  // request is outstanding.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> resume;
    bool wedged;
    std::string_view code;
    std::string message;
    std::vector<std::string> stages;
  };
  // The "initialized" stage is reported even where the answer's protocol version is then refused,
  // so both version cases expect it; only an initialize that is never answered stops at "spawned".
  const std::vector<Case> cases = {
      {"initialize never answered", {"--init", "silent"}, std::nullopt, true, AcpHostedRuntime::kStageTimeoutCode,
       AcpRuntimeNotes::StageTimeout("initialized", std::chrono::seconds(90)), {"spawned"}},
      {"session/new never answered", {"--new", "silent"}, std::nullopt, true, AcpHostedRuntime::kStageTimeoutCode,
       AcpRuntimeNotes::StageTimeout("session_created", std::chrono::seconds(90)), {"spawned", "initialized"}},
      {"protocol version 2", {"--init", "v2"}, std::nullopt, false, AcpHostedRuntime::kProtocolVersionCode,
       AcpRuntimeNotes::ProtocolMismatch("cursor-agent", 2), {"spawned", "initialized"}},
      {"no protocol version", {"--init", "malformed"}, std::nullopt, false, AcpHostedRuntime::kProtocolVersionCode,
       AcpRuntimeNotes::ProtocolMalformed("cursor-agent"), {"spawned", "initialized"}},
      {"empty session id", {"--session-id", ""}, std::nullopt, false, AcpHostedRuntime::kHandshakeFailedCode,
       AcpRuntimeNotes::HandshakeFailed("initialize/session-new", "ACP session/new response did not contain a sessionId.",
                                        AcpRuntimeNotes::DiagnosticAuthHint("cursor")),
       {"spawned", "initialized"}},
      {"session/new refused", {"--new", "error"}, std::nullopt, false, AcpHostedRuntime::kHandshakeFailedCode,
       AcpRuntimeNotes::HandshakeFailed("initialize/session-new", "not signed in",
                                        AcpRuntimeNotes::DiagnosticAuthHint("cursor")),
       {"spawned", "initialized"}},
      {"resume without loadSession", {"--no-load-session"}, "old-7", false, AcpHostedRuntime::kHandshakeFailedCode,
       AcpRuntimeNotes::HandshakeFailed("initialize/session-load",
                                        AcpRuntimeNotes::NoLoadSession("cursor-agent", "old-7"),
                                        AcpRuntimeNotes::DiagnosticAuthHint("cursor")),
       {"spawned", "initialized"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The activity double is shared by all cases and only adds to its list.
    stages_.clear();
    Make(c.args, BaseOptions());
    std::optional<Result<void>> result;
    AcpStartRequest request;
    request.cwd = root_.string();
    request.resume_session_id = c.resume;
    // The start runs in the background because the test has to move the clock while it is pending;
    // awaiting it here would leave nobody to do that.
    boost::asio::co_spawn(
        io_, [&, request]() -> boost::asio::awaitable<void> { result = co_await runtime_->StartAsync(request, {}); },
        FailTestOnException{"start"});
    if (c.wedged) {
      // The stage's deadline is armed once its request is out.
      const std::string method = c.stages.size() == 1 ? "initialize" : "session/new";
      // Both halves matter. Advancing before the deadline is armed would not count toward it, and
      // the frame in the log shows that the agent got the request it leaves unanswered.
      ASSERT_TRUE(WaitIo([&] { return clock_.WaiterCount() == 1 && Received(method).size() == 1; }));
      // The limit is 90 seconds: after 89 the start must still be pending, and the one second more
      // brings it to exactly 90.
      clock_.Advance(std::chrono::seconds(89));
      io_.poll();
      EXPECT_FALSE(result.has_value());
      clock_.Advance(std::chrono::seconds(1));
    }
    ASSERT_TRUE(WaitIo([&] { return result.has_value(); }));
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().code, c.code);
    EXPECT_EQ(result->error().message, c.message);
    EXPECT_EQ(stages_, c.stages);
    if (c.wedged) EXPECT_TRUE(WaitIo([&] { return runtime_->HasExited(); })) << "the wedged child was not killed";
    DisposeRuntime();
    // The next case counts frames from zero, which needs a fresh log.
    std::filesystem::remove(AgentLog());
  }
}

// The clock is never advanced here, so the result can come only from the cancellation, and it must
// keep its cancelled kind and not take the stage's timeout code.
TEST_F(AcpHostedRuntimeTest, CancellingTheStartIsNeverAStageTimeout) {
  Make({"--new", "silent"}, BaseOptions());
  CancelSource cancel;
  std::optional<Result<void>> result;
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        AcpStartRequest request;
        request.cwd = root_.string();
        result = co_await runtime_->StartAsync(request, cancel.Token());
      },
      FailTestOnException{"start"});
  // Waiting for the frame places the cancellation inside the session/new stage and not before the
  // request went out.
  ASSERT_TRUE(WaitIo([&] { return Received("session/new").size() == 1; }));
  cancel.Cancel();
  ASSERT_TRUE(WaitIo([&] { return result.has_value(); }));
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().IsCancelled()) << result->error().code;
}

// The request names no model: the one the agent reports as current becomes the resolved model, and
// the "model_set" stage is still reported.
TEST_F(AcpHostedRuntimeTest, AStartedSessionStreamsTheFirstPromptAndTakesTheSessionsModel) {
  testing_support::CapturedLog log;
  Make({"--current-model", "m-7"}, BaseOptions());
  AcpStartRequest request;
  request.prompt = "say:a|b|c";
  ASSERT_TRUE(Start(request).has_value());
  EXPECT_EQ(runtime_->AcpSessionId(), "sess-1");
  EXPECT_EQ(runtime_->ResolvedModel(), "m-7");
  EXPECT_EQ(stages_, (std::vector<std::string>{"spawned", "initialized", "session_created", "model_set"}));
  // The three chunks "a", "b" and "c" are journaled as the single text "abc", after the user
  // message that caused them.
  ASSERT_TRUE(WaitIo([&] { return Journaled("assistant_text", "abc"); }));
  EXPECT_EQ(journal_.front().kind, "user_message");
  EXPECT_EQ(journal_.front().text, "say:a|b|c");
  EXPECT_TRUE(log.Contains("ACP handshake OK: agentId=agent-1 protocolVersion=1 loadSession=true resolvedModel=m-7"));
  EXPECT_FALSE(runtime_->HasExited());
  // Checked when compiling, so giving the runtime the terminal interface breaks the build and not
  // just this test.
  static_assert(!std::derived_from<AcpHostedRuntime, IAgentTerminal>, "an ACP agent has no terminal");
}

// The forwarder drains what is queued into one batch: every envelope the
// runtime wrote is taken at once, in the order written, and an empty queue
// answers at once instead of waiting.
TEST_F(AcpHostedRuntimeTest, QueuedEnvelopesAreTakenWithoutWaitingInTheOrderWritten) {
  Make({}, BaseOptions());
  AcpStartRequest request;
  request.prompt = "say:a|b|c";
  ASSERT_TRUE(Start(request).has_value());
  ASSERT_TRUE(WaitIo([&] { return Journaled("assistant_text", "abc"); }));
  // Runs the loop until nothing is ready, so the runtime is not in the middle of writing when the
  // queue is compared with the journal.
  while (io_.poll() > 0) {
  }
  std::vector<std::string> taken;
  // The queue is read to its end without the loop running in between, which a waiting read could
  // not do.
  while (std::optional<AcpEventEnvelope> envelope = runtime_->TryReadEnvelope()) {
    taken.push_back(envelope->kind + ":" + envelope->text.value_or(""));
  }
  std::vector<std::string> written;
  for (const AcpEventEnvelope& envelope : journal_) written.push_back(envelope.kind + ":" + envelope.text.value_or(""));
  // At least the user message and the answer must be there; two empty lists would also compare
  // equal.
  EXPECT_GE(taken.size(), 2u);
  EXPECT_EQ(taken, written);
  // An empty queue gives an empty optional while the runtime is still alive, so emptiness is not a
  // sign of the end.
  EXPECT_FALSE(runtime_->TryReadEnvelope().has_value());
  EXPECT_FALSE(runtime_->HasExited());
}

// An agent that writes faster than its transcript is taken waits (its pipe
// fills) once the queue passes its first bound, and goes on as the reader
// takes. A reader that takes nothing for the stall limit no longer holds it
// back: what does not fit the queue's bound goes as the capture-loss marker,
// each 1 MiB piece of text as text or as a marker, never missing.
TEST_F(AcpHostedRuntimeTest, AFloodWaitsForItsReaderAndPastAStalledOneGoesOnAsLossMarkers) {
  testing_support::CapturedLog log;
  Make({}, BaseOptions());
  AcpStartRequest request;
  request.prompt = "flood:24";
  ASSERT_TRUE(Start(request).has_value());
  // The first bound in whole MiB is also the number of 1 MiB text pieces that fit before reading
  // pauses.
  const size_t held_at = AcpHostedRuntime::kEnvelopeBytesBeforePause / (1024 * 1024);
  ASSERT_TRUE(WaitIo([&] { return CountKind("assistant_text") >= held_at; }));
  // Lets everything that is ready run, so a runtime that kept on reading past the bound would have
  // journaled more by now.
  while (io_.poll() > 0) {
  }
  const size_t held = CountKind("assistant_text");
  EXPECT_EQ(held, held_at) << "reading went on past the first bound with nobody taking";
  // Taking the user message and the first text frees a piece's room.
  for (std::optional<AcpEventEnvelope> taken; !taken || taken->kind != "assistant_text";) {
    // The user message lies ahead of the text in the queue, so the loop takes envelopes until a
    // text piece has gone.
    taken = runtime_->TryReadEnvelope();
    ASSERT_TRUE(taken.has_value());
  }
  ASSERT_TRUE(WaitIo([&] { return CountKind("assistant_text") > held; }));
  // Slowing the agent down loses nothing: no marker has been written while the reader is still
  // taking.
  EXPECT_EQ(runtime_->Counters().capped_envelopes, 0);

  // The reader now takes nothing: each look moves the clock past the limit
  // of whatever wait the reading is in.
  ASSERT_TRUE(WaitIo([&] {
    // The advance sits inside the condition on purpose: a single one could come before the wait is
    // armed and be lost, whereas repeated ones catch it whenever it starts.
    clock_.Advance(AcpHostedRuntime::kEnvelopeReaderStallLimit);
    return log.Contains("the transcript forwarder took nothing");
  }));
  ASSERT_TRUE(WaitIo([&] { return log.Contains("ACP turn ended"); }));
  EXPECT_GT(runtime_->Counters().capped_envelopes, 0);
  size_t texts = 0;
  size_t markers = 0;
  size_t text_bytes = 0;
  for (const AcpEventEnvelope& e : journal_) {
    if (e.kind != "assistant_text") continue;
    // A piece that did not fit is journaled under the same kind with the marker as its text, so
    // only the text tells the two apart.
    if (e.text == kOversizeLineMarker) {
      ++markers;
    } else {
      ++texts;
      text_bytes += e.text.value_or("").size();
    }
  }
  // 24,000,000 bytes over 1,048,576 is about 22.9, so 22 full pieces and one shorter one make 23.
  // Texts and markers together must reach that number, so no piece vanished without a trace.
  EXPECT_EQ(texts + markers, 23u) << "24 MB in pieces of 1 MiB";
  EXPECT_EQ(static_cast<int64_t>(markers), runtime_->Counters().capped_envelopes);
  // Only the last piece may be short, so all the texts but one must be full 1 MiB pieces.
  EXPECT_GE(text_bytes, (texts - 1) * 1024 * 1024);
  // What waits for the reader stays within the queue's bound.
  size_t queued = 0;
  // Sums the same size estimate the forwarder class offers, not the bare text length, to compare
  // with the queue's limit.
  while (std::optional<AcpEventEnvelope> envelope = runtime_->TryReadEnvelope()) {
    queued += AcpTranscriptForwarder::EstimateBytes(*envelope);
  }
  EXPECT_LE(queued, AcpHostedRuntime::kMaxEnvelopeBytes);
}

// A turn's one large message, in small chunks or in one, once forwarded
// leaves no reduced update sized for it: the updates, which nothing reads,
// keep at most their bound, and the one update of a message sent whole is
// larger than that bound and not kept at all.
TEST_F(AcpHostedRuntimeTest, AForwardedLargeMessageLeavesNoUpdatesSizedForIt) {
  // The first prompt sends the 4 MB as many small chunks, the second as one message, so both ways
  // of growing the kept updates are covered.
  for (const std::string prompt : {"flood:4", "flood-line:4"}) {
    testing_support::CapturedLog log;
    Make({}, BaseOptions());
    AcpStartRequest request;
    request.prompt = prompt;
    ASSERT_TRUE(Start(request).has_value()) << prompt;
    ASSERT_TRUE(WaitIo([&] { return log.Contains("ACP turn ended"); })) << prompt;
    size_t forwarded = 0;
    while (std::optional<AcpEventEnvelope> envelope = runtime_->TryReadEnvelope()) {
      forwarded += envelope->kind == "assistant_text" ? envelope->text.value_or("").size() : 0;
    }
    // All 4,000,000 bytes arrive as text, so the small footprint checked next was not reached by
    // dropping output.
    EXPECT_EQ(forwarded, 4u * 1000 * 1000) << prompt;
    EXPECT_LE(runtime_->Updates().Bytes(), AcpRuntimeState::kUpdateBytes) << prompt;
    // Chunks may leave a few recent updates within the bound, but the single update of a whole
    // message exceeds it alone, so none is left.
    if (prompt.starts_with("flood-line")) EXPECT_EQ(runtime_->Updates().Count(), 0u) << prompt;
    DisposeRuntime();
    // The journal belongs to the fixture and would carry the first prompt's envelopes into the
    // second round.
    journal_.clear();
  }
}

TEST_F(AcpHostedRuntimeTest, TurnsAreSentOneAtATime) {
  Make({}, BaseOptions());
  ASSERT_TRUE(Start().has_value());
  // A "block:" turn lasts until the named file exists, so the test decides when the first turn
  // ends.
  const std::string gate = (root_ / "release").string();
  std::optional<Result<void>> first, second;
  // Both sends run in the background, the blocked one spawned first, because the second cannot
  // complete until the first turn is over.
  boost::asio::co_spawn(
      io_, [&]() -> boost::asio::awaitable<void> { first = co_await runtime_->SendUserInputAndWaitForWriteAsync("block:" + gate); },
      FailTestOnException{"first"});
  boost::asio::co_spawn(
      io_, [&]() -> boost::asio::awaitable<void> { second = co_await runtime_->SendUserInputAndWaitForWriteAsync("say:two"); },
      FailTestOnException{"second"});
  // The first send has completed although its turn is still blocked: it waits for the write, not
  // for the end of the turn.
  ASSERT_TRUE(WaitIo([&] { return Received("session/prompt").size() == 1 && first.has_value(); }));
  // Whatever the loop had ready has run: the second prompt still waits.
  while (io_.poll() > 0) {
  }
  EXPECT_FALSE(second.has_value());
  // Creating the file releases the agent; the temporary stream closes it at the end of the
  // statement.
  std::ofstream(gate).put('x');
  ASSERT_TRUE(WaitIo([&] { return second.has_value() && Journaled("assistant_text", "two"); }));
  EXPECT_TRUE(second->has_value());
  EXPECT_EQ(Received("session/prompt").size(), 2u);
}

TEST_F(AcpHostedRuntimeTest, TheFiftyFirstQueuedPromptIsRefusedWithoutAnEnvelope) {
  testing_support::CapturedLog log;
  Make({}, BaseOptions());
  ASSERT_TRUE(Start().has_value());
  // This file is never created, so the turn stays open for the rest of the test.
  Send("block:" + (root_ / "never").string());
  // The blocking prompt must have left the queue before it is filled, or it would take up one of
  // the fifty places.
  ASSERT_TRUE(WaitIo([&] { return Received("session/prompt").size() == 1; }));
  for (int i = 0; i < 50; ++i) Send("queued " + std::to_string(i));
  Result<void> refused = Await(runtime_->SendUserInputAsync("one too many"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, RuntimeStartReason::kInputNotAdmitted);
  EXPECT_EQ(refused.error().message, "ACP pending-turns queue is full.");
  // One prompt in flight and fifty queued make 51 user messages; the refused input adds none, so
  // the transcript shows no message that was turned away for lack of room.
  EXPECT_EQ(CountKind("user_message"), 51u);
  EXPECT_EQ(runtime_->Counters().dropped_turns, 1);
  EXPECT_TRUE(log.Contains("pending-turns queue full (capacity=50) — dropping this input; 1 dropped"));
}

TEST_F(AcpHostedRuntimeTest, InputBeforeTheSessionAndAfterTheEndIsRefused) {
  Make({}, BaseOptions());
  // Make has spawned the child, but no session exists before Start, so the input is refused at
  // once and not held for later.
  Result<void> early = Await(runtime_->SendUserInputAsync("hi"));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message,
            "AcpHostedAgentRuntime.SendUserInputAsync called before StartAsync established a session.");
  ASSERT_TRUE(Start().has_value());
  // No reconnect support: the child's death ends the session.
  ::kill(runtime_->Pid(), SIGKILL);
  // The kill is noticed only when the loop sees the child's end, so the test waits for the
  // runtime's own end signal before checking the state that follows from it.
  ASSERT_TRUE(WaitIo([&] { return runtime_->Exited().IsDone(); }));
  EXPECT_TRUE(runtime_->HasExited());
  EXPECT_TRUE(runtime_->Updates().IsCompleted());
  Result<void> late = Await(runtime_->SendUserInputAsync("anyone?"));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message, "ACP runtime is terminal; this input was not queued.");
  // Unlike input refused for a full queue, input after the end is still journaled as a user
  // message although it was not queued.
  EXPECT_TRUE(Journaled("user_message", "anyone?"));
  auto admission = Await(runtime_->SendDispatchedInputAsync("dispatched", json::Guid{}));
  EXPECT_FALSE(admission.has_value()) << "a refused dispatched input is refused on the admission itself";
}

// Four turns in a row: a failed one and a refused one each leave a note, while a turn that only
// thinks and a quiet one leave none.
TEST_F(AcpHostedRuntimeTest, TurnEndsCarryTheErrorAndSilentRefusalNotes) {
  AcpHostedRuntimeOptions options = BaseOptions();
  // Answers the agent's request with "cancelled", which makes the "ask" turn end on a refusal.
  options.interaction = AcpInteractionBridge::Options{
      .route = MakeShared<testing_support::FixedInteractionRoute>(AcpInteractionDecision{.outcome = "cancelled"}),
      .agent_id = "agent-1"};
  Make({}, std::move(options));
  ASSERT_TRUE(Start().has_value());
  // 501 characters are one over the limit: the note keeps 500 and ends in an ellipsis in place of
  // the last.
  Result<void> failed = Await(runtime_->SendUserInputAndWaitForWriteAsync("fail:" + std::string(501, 'x')));
  EXPECT_TRUE(failed.has_value()) << "the prompt was written before the agent refused it";
  ASSERT_TRUE(WaitIo([&] { return NoteTexts().size() == 1; }));
  EXPECT_EQ(NoteTexts()[0], "cursor could not finish the turn: " + std::string(500, 'x') + "…");
  Send("ask");
  ASSERT_TRUE(WaitIo([&] { return NoteTexts().size() == 2; }));
  EXPECT_EQ(NoteTexts()[1], "The tool call was not permitted; the turn ended.");
  Send("think:hm");
  Send("quiet");
  Run(runtime_->WaitForTurnIdleAsync({}));
  // The four prompts are the failing one, the asking one, the thinking one and the quiet one;
  // seeing the fourth in the log shows that the quiet turn has really begun.
  ASSERT_TRUE(WaitIo([&] { return Received("session/prompt").size() == 4 && CountKind("assistant_thinking") == 1; }));
  // The earlier idle wait may have returned before the quiet turn was sent, so idleness is awaited
  // once more before the notes are counted.
  Run(runtime_->WaitForTurnIdleAsync({}));
  EXPECT_EQ(NoteTexts().size(), 2u);
}

TEST_F(AcpHostedRuntimeTest, ADeadChildIsReplacedAndTheSessionReloadedInPlace) {
  testing_support::CapturedLog log;
  AcpHostedRuntimeOptions options = BaseOptions();
  options.reconnect = Reconnect();
  std::vector<HostedAgentCommandList> published;
  Make({}, std::move(options));
  // Registered before the start, so the list announced by the first child is caught as well as the
  // one after the reload.
  runtime_->OnCommandsAvailable(MakeShared<testing_support::FnCommandsListener>(
      [&](const HostedAgentCommandList& commands) { published.push_back(commands); }));
  ASSERT_TRUE(Start().has_value());
  Send("say:first");
  // The turn must be over before the kill; a crash inside a written turn gets a different note.
  Run(runtime_->WaitForTurnIdleAsync({}));
  ASSERT_TRUE(WaitIo([&] { return Journaled("assistant_text", "first"); }));

  // The metric is read before and after because its value does not belong to this one runtime;
  // only the difference says something.
  const uint64_t resumed_before = AcpMetrics::Read(AcpMetrics::kReconnects, "outcome", "resumed");
  ::kill(runtime_->Pid(), SIGKILL);
  ASSERT_TRUE(WaitIo([&] { return runtime_->Counters().resume_count == 1; }));
  // The first child is incarnation 1, so one replacement makes 2, while the runtime object and its
  // session stay the same.
  EXPECT_EQ(runtime_->Counters().incarnation, 2);
  EXPECT_FALSE(runtime_->HasExited());
  EXPECT_EQ(NoteTexts(), std::vector<std::string>{"Agent process restarted; the session was resumed."});
  // The first child got its session through session/new, so the single session/load frame comes
  // from the replacement and must name the old session id.
  ASSERT_EQ(Received("session/load").size(), 1u);
  EXPECT_EQ(Received("session/load")[0].at("params").at("sessionId"), "sess-1");
  EXPECT_FALSE(Journaled("assistant_text", "old")) << "the replayed history stays out of the transcript";
  // The agent replays two updates while loading; they are counted here instead of being journaled
  // a second time.
  EXPECT_EQ(runtime_->Counters().suppressed_replay_updates, 2);
  ASSERT_FALSE(published.empty());
  // The commands still reach the listener after the reload, although the replayed history is held
  // back.
  EXPECT_EQ(published.back().at(0).name, "review");
  EXPECT_EQ(AcpMetrics::Read(AcpMetrics::kReconnects, "outcome", "resumed"), resumed_before + 1);
  // The one pid is the replacement's: the record is written on a reconnect, not for the child that
  // Make spawned.
  EXPECT_EQ(recorded_pids_.size(), 1u);
  EXPECT_TRUE(log.Contains("ACP reconnect started: agentId=agent-1 vendor=cursor crashedIncarnation=1"));
  EXPECT_TRUE(log.Contains("ACP reconnect: corpse retired: agentId=agent-1 incarnation=1"));
  EXPECT_TRUE(log.Contains("resumeCount=1 suppressedReplayUpdates=2"));

  Send("say:after");
  ASSERT_TRUE(WaitIo([&] { return Journaled("assistant_text", "after"); }));
}

TEST_F(AcpHostedRuntimeTest, ACrashInAWrittenTurnAsksToResendAndIsNotResent) {
  AcpHostedRuntimeOptions options = BaseOptions();
  options.reconnect = Reconnect();
  Make({}, std::move(options));
  ASSERT_TRUE(Start().has_value());
  Result<void> written = Await(runtime_->SendUserInputAndWaitForWriteAsync("crash"));
  // The write succeeds because the agent reads the prompt before it dies; the loss of the turn is
  // told by the note, not by this result.
  EXPECT_TRUE(written.has_value());
  ASSERT_TRUE(WaitIo([&] { return runtime_->Counters().resume_count == 1; }));
  EXPECT_EQ(NoteTexts(), std::vector<std::string>{AcpRuntimeNotes::Restarted(true)});
  Run(runtime_->WaitForTurnIdleAsync({}));
  // The log covers both incarnations, so a count of one proves that the replacement was not given
  // the prompt again.
  EXPECT_EQ(Received("session/prompt").size(), 1u);
}

TEST_F(AcpHostedRuntimeTest, ReconnectGivesUpAfterThreePassesOrAtOnceWhenTheLoadIsRefused) {
  // `respawn` holds the arguments for the replacement children only; the first agent starts
  // normally in both cases.
  struct Case {
    std::string name;
    std::vector<std::string> respawn;
    size_t attempts;
    std::string reason;
  };
  // A candidate that dies may be followed by a better one, so three are tried. A refused
  // session/load is taken as final, so the one attempt ends it.
  const std::vector<Case> cases = {
      {"every candidate dies in initialize", {"--init", "exit"}, 3, "exhausted"},
      {"the candidate's session/load is refused", {"--load", "refuse"}, 1, "load_refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::CapturedLog log;
    // The counter carries over from the previous case, and the attempt check below needs this
    // case's number alone.
    respawns_ = 0;
    AcpHostedRuntimeOptions options = BaseOptions();
    // One argument list serves for all attempts, since the respawner repeats the last list.
    options.reconnect = Reconnect({c.respawn});
    // Without a process-tree view nothing is tracked, so the back-off is the
    // clock's only waiter.
    options.reconnect->process_tree = std::nullopt;
    Make({}, std::move(options));
    ASSERT_TRUE(Start().has_value());
    const uint64_t exhausted_before = AcpMetrics::Read(AcpMetrics::kReconnects, "outcome", "exhausted");
    ::kill(runtime_->Pid(), SIGKILL);
    // The back-off waits (1 s, then 3 s) run on the manual clock.
    for (std::chrono::seconds wait : {std::chrono::seconds(1), std::chrono::seconds(3)}) {
      // Waits until the runtime has either ended or gone into its back-off; advancing earlier
      // would move the clock with nobody waiting on it.
      ASSERT_TRUE(WaitIo([&] { return runtime_->Exited().IsDone() || clock_.WaiterCount() == 1; }));
      // The refused load ends the session after the first attempt, so that case never gets to a
      // back-off.
      if (runtime_->Exited().IsDone()) break;
      // During the back-off no child is alive, yet the runtime must not report itself as exited,
      // since the session may still be resumed.
      EXPECT_EQ(runtime_->CurrentPhase(), AcpHostedRuntime::Phase::kReconnecting);
      EXPECT_FALSE(runtime_->HasExited()) << "the crashed child has exited, the agent has not";
      // For the first wait this is 999 ms, after which the waiter must still be there; the last
      // millisecond then starts the next attempt. Attempts and waits alternate: try, 1 s, try, 3
      // s, try.
      clock_.Advance(wait - std::chrono::milliseconds(1));
      io_.poll();
      EXPECT_EQ(clock_.WaiterCount(), 1u) << "the back-off ended early";
      clock_.Advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(WaitIo([&] { return runtime_->Exited().IsDone(); }));
    EXPECT_TRUE(runtime_->HasExited());
    EXPECT_EQ(respawns_, c.attempts);
    EXPECT_TRUE(log.Contains("ACP reconnect: giving up (" + c.reason + "): agentId=agent-1 — finalizing the session"));
    // Both ways of giving up count under the same outcome; only the log line tells the reasons
    // apart.
    EXPECT_EQ(AcpMetrics::Read(AcpMetrics::kReconnects, "outcome", "exhausted"), exhausted_before + 1);
    if (c.attempts == 3) EXPECT_TRUE(log.Contains("ACP reconnect: attempt 3 failed for agentId=agent-1"));
    EXPECT_GE(pid_clears_, 1);
    DisposeRuntime();
    std::filesystem::remove(AgentLog());
  }
}

// Each crash here is followed by a successful resume, so it is the number of resumes, not a failed
// attempt, that ends the session.
TEST_F(AcpHostedRuntimeTest, TheSixthCrashEndsTheSession) {
  AcpHostedRuntimeOptions options = BaseOptions();
  options.reconnect = Reconnect();
  Make({}, std::move(options));
  ASSERT_TRUE(Start().has_value());
  for (int resumed = 1; resumed <= 5; ++resumed) {
    ::kill(runtime_->Pid(), SIGKILL);
    // The next kill must wait for the resume, because Pid() has to name the new child by then.
    ASSERT_TRUE(WaitIo([&] { return runtime_->Counters().resume_count == resumed; }));
  }
  ::kill(runtime_->Pid(), SIGKILL);
  ASSERT_TRUE(WaitIo([&] { return runtime_->Exited().IsDone(); }));
  // After the sixth crash nothing is spawned: five respawns on top of the first child give
  // incarnation 6.
  EXPECT_EQ(respawns_, 5u);
  EXPECT_EQ(runtime_->Counters().incarnation, 6);
}

TEST_F(AcpHostedRuntimeTest, RequestsAreDeclinedPerMethodWhileReconnecting) {
  AcpHostedRuntimeOptions options = BaseOptions();
  // The replacement sends its requests while its session/load is being handled, which is when the
  // runtime is not serving yet.
  options.reconnect = Reconnect({std::vector<std::string>{"--load", "ask"}});
  // Nobody is asked while the runtime reconnects.
  options.interaction = AcpInteractionBridge::Options{
      .route = MakeShared<testing_support::FixedInteractionRoute>(
          AcpInteractionDecision{.outcome = "selected", .selected_option_id = "allow"}, /*fail_if_asked=*/true),
      .agent_id = "agent-1"};
  Make({}, std::move(options));
  ASSERT_TRUE(Start().has_value());
  const uint64_t unrenderable_before =
      AcpMetrics::Read(AcpMetrics::kElicitationUnrenderable, "reason", "runtime_not_serving");
  ::kill(runtime_->Pid(), SIGKILL);
  ASSERT_TRUE(WaitIo([&] { return runtime_->Counters().resume_count == 1; }));
  // Replies have no method, so the empty name picks them out of the log.
  std::vector<boost::json::object> replies = Received("");
  std::vector<std::string> answers;
  for (const auto& reply : replies) {
    if (const auto* id = reply.if_contains("id"); id != nullptr && id->is_int64() && id->get_int64() > 1000) {
      // Reduces each reply to its result, or to the error code when it was declined with an error,
      // so that different kinds of reply compare as plain strings.
      answers.push_back(boost::json::serialize(reply.contains("result") ? reply.at("result") : reply.at("error").at("code")));
    }
  }
  // The order is that of the agent's requests. The first two get a cancelling result in the shape
  // of their own method; the third gets -32601, JSON-RPC's code for a method not found.
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"outcome":{"outcome":"cancelled"}})", R"({"action":"cancel"})",
                                               "-32601"}));
  EXPECT_EQ(AcpMetrics::Read(AcpMetrics::kElicitationUnrenderable, "reason", "runtime_not_serving"),
            unrenderable_before + 1);
}

TEST_F(AcpHostedRuntimeTest, DisposalFailsQueuedTurnsAndReleasesTheChild) {
  Make({}, BaseOptions());
  ASSERT_TRUE(Start().has_value());
  Send("block:" + (root_ / "never").string());
  ASSERT_TRUE(WaitIo([&] { return Received("session/prompt").size() == 1; }));
  std::optional<Result<void>> queued;
  boost::asio::co_spawn(
      io_, [&]() -> boost::asio::awaitable<void> { queued = co_await runtime_->SendUserInputAndWaitForWriteAsync("say:late"); },
      FailTestOnException{"queued"});
  // The user message is journaled when the input is admitted, so the second one shows that the
  // input is queued before disposal begins.
  ASSERT_TRUE(WaitIo([&] { return CountKind("user_message") == 2; }));
  // Taken before disposal, after which the runtime no longer runs this child.
  const pid_t pid = runtime_->Pid();
  testing_support::CapturedLog log;
  Run(runtime_->DisposeAsync());
  ASSERT_TRUE(WaitIo([&] { return queued.has_value(); }));
  // The caller waiting for the write gets an error and is not left hanging, although its prompt
  // was never sent.
  ASSERT_FALSE(queued->has_value());
  EXPECT_EQ(queued->error().message, "ACP session ended while this input was pending delivery.");
  EXPECT_TRUE(runtime_->HasExited());
  EXPECT_TRUE(WaitIo([&] { return testing_support::IsGone(pid); }));
  EXPECT_EQ(Await(runtime_->ReadEnvelopeAsync({})).has_value(), true) << "what was queued can still be read";
  // A second disposal must complete and do nothing more; the count below shows that the end of the
  // session is logged once for both calls.
  Run(runtime_->DisposeAsync());
  size_t ended = 0;
  for (const std::string& text : log.Texts()) ended += text.find("ACP hosted agent session ended") != std::string::npos;
  EXPECT_EQ(ended, 1u);
}

TEST_F(AcpHostedRuntimeTest, AReviewerIsReapedOnceForTheFirstReason) {
  Make({}, BaseOptions());
  ASSERT_TRUE(Start().has_value());
  // Both reaps are asked for before the loop runs again, so the second arrives while the first is
  // still under way; it must not replace the recorded reason.
  runtime_->Reaper().ReapForViolation("mcp surface changed");
  runtime_->Reaper().Reap("asked a question");
  ASSERT_TRUE(WaitIo([&] { return runtime_->HasExited(); }));
  ASSERT_TRUE(runtime_->ReadTerminationVerdict().has_value());
  EXPECT_EQ(runtime_->ReadTerminationVerdict()->reason, "mcp surface changed");
}

TEST_F(AcpHostedRuntimeTest, AGracefulStopCancelsTheSessionThenClosesInput) {
  Make({}, BaseOptions());
  ASSERT_TRUE(Start().has_value());
  // Nothing is killed by the test: the agent exits by itself once its input closes, and the cancel
  // frame in its log shows that it was told first.
  Run(runtime_->RequestGracefulStopAsync());
  ASSERT_TRUE(WaitIo([&] { return runtime_->HasExited(); }));
  ASSERT_EQ(Received("session/cancel").size(), 1u);
  EXPECT_EQ(Received("session/cancel")[0].at("params").at("sessionId"), "sess-1");
}

TEST_F(AcpHostedRuntimeTest, NonTerminalSurfacesAnswerAsAnAcpRuntimeDoes) {
  Make({}, BaseOptions());
  ASSERT_TRUE(Start().has_value());
  // There is no terminal to send a key to, yet the call succeeds, so callers need not treat this
  // runtime differently.
  EXPECT_TRUE(Await(runtime_->SendSpecialKeyAsync("Escape")).has_value());
  CancelSource cancel;
  cancel.Cancel();
  // The token is cancelled before the wait starts. Runtime and token go in as parameters because
  // the closure is a temporary; the coroutine must not depend on captures in it.
  EXPECT_TRUE(Await([](AcpHostedRuntime& runtime, CancelToken token) -> asio::awaitable<bool> {
    co_await runtime.WaitForEndAsync(token);
    co_return true;
  }(*runtime_, cancel.Token()))) << "a cancelled wait for the end returns";
  // Cancelling the wait ends only the wait, not the agent.
  EXPECT_FALSE(runtime_->HasExited());
}

TEST_F(AcpHostedRuntimeTest, AReopenedSessionHoldsItsFirstTurnUntilReleased) {
  Make({}, BaseOptions());
  AcpStartRequest request;
  // A session id to resume makes the start send session/load instead of session/new, and the old
  // id stays the session's id.
  request.resume_session_id = "old-7";
  request.prompt = "say:resumed";
  ASSERT_TRUE(Start(request).has_value());
  EXPECT_TRUE(runtime_->Reopened());
  EXPECT_EQ(runtime_->AcpSessionId(), "old-7");
  ASSERT_EQ(Received("session/load").size(), 1u);
  EXPECT_FALSE(Journaled("assistant_text", "old")) << "the reloaded history is not replayed into the transcript";
  EXPECT_EQ(NoteTexts(), std::vector<std::string>{"Session reopened after a drav daemon restart."});
  // Running the loop dry gives the held prompt its chance to go out, so the empty log below means
  // that it is held and not merely late.
  while (io_.poll() > 0) {
  }
  EXPECT_TRUE(Received("session/prompt").empty());
  // The prompt was kept from the start request; the release alone sends it, with no second input.
  runtime_->ReleaseFirstTurn();
  ASSERT_TRUE(WaitIo([&] { return Journaled("assistant_text", "resumed"); }));
}

TEST_F(AcpHostedRuntimeTest, ASilentTurnGetsOneNoticeAfterThreeMinutes) {
  testing_support::CapturedLog log;
  Make({}, BaseOptions());
  ASSERT_TRUE(Start().has_value());
  Send("block:" + (root_ / "never").string());
  // The one waiter is the silence timer, armed for the turn; the prompt in the log shows that the
  // turn has begun.
  ASSERT_TRUE(WaitIo([&] { return Received("session/prompt").size() == 1 && clock_.WaiterCount() == 1; }));
  // Three minutes are 180 seconds: nothing may be written at 179, and the next second brings the
  // notice.
  clock_.Advance(std::chrono::seconds(179));
  io_.poll();
  EXPECT_TRUE(NoteTexts().empty());
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitIo([&] { return NoteTexts().size() == 1; }));
  EXPECT_EQ(NoteTexts()[0], AcpRuntimeNotes::SilentTurn("cursor", 3));
  EXPECT_TRUE(log.Contains("has produced nothing for 3 minutes; the child is still running and has written 0 chars to "
                           "stderr (set DRAV_ACP_DEBUG_FRAMES=1 to log it)."));
  // Ten more minutes of silence in the same turn add no second notice.
  clock_.Advance(std::chrono::seconds(600));
  io_.poll();
  EXPECT_EQ(NoteTexts().size(), 1u);
}

// With the debug frames on, the silence warning carries the child's
// standard error, redacted: a token the child printed never reaches the log.
TEST_F(AcpHostedRuntimeTest, ASilentTurnsStandardErrorIsLoggedRedacted) {
  testing_support::CapturedLog log;
  AcpHostedRuntimeOptions options = BaseOptions();
  // Without this the warning gives only the number of characters on standard error, as the test
  // above expects.
  options.debug_frames = true;
  options.stderr_redactor = std::make_shared<SecretLineRedactor>();
  Make({}, std::move(options));
  ASSERT_TRUE(Start().has_value());
  Send("warn:auth failed for ghp_abcdefghij1234567890");
  // The line was read off the child's standard error (its length is logged).
  ASSERT_TRUE(WaitIo([&] {
    // The line has 40 characters, 16 for the words with their spaces and 24 for the token. Waiting
    // for it makes sure the text has been read before the warning is written, or the warning would
    // have nothing to show.
    return Received("session/prompt").size() == 1 && clock_.WaiterCount() == 1 && log.Contains("stderr: 40 chars");
  }));
  clock_.Advance(std::chrono::seconds(180));
  ASSERT_TRUE(WaitIo([&] { return NoteTexts().size() == 1; }));
  EXPECT_TRUE(log.Contains("has produced nothing for 3 minutes; the child is still running. Its recent stderr: auth "
                           "failed for [REDACTED]"));
  // Looks for the start of the token only, so a partly redacted one would fail as well.
  EXPECT_FALSE(log.Contains("ghp_abcdefghij"));
}

// The same bound passes for a silent reviewer and for one that has spoken: only the silent one is
// ended.
TEST_F(AcpHostedRuntimeTest, AReviewerSilentPastItsFirstOutputBoundIsReaped) {
  for (const bool speaks : {false, true}) {
    SCOPED_TRACE(speaks ? "the reviewer spoke" : "the reviewer stayed silent");
    AcpHostedRuntimeOptions options = BaseOptions();
    options.first_output_bound = std::chrono::seconds(60);
    options.review_flow = true;
    // A vendor the daemon gives a first-output bound, with its own reason.
    Make({}, std::move(options), AcpVendorDescriptors::Kiro());
    AcpStartRequest request;
    request.prompt = speaks ? "say:looking" : "block:" + (root_ / "never").string();
    ASSERT_TRUE(Start(request).has_value());
    // The output must have arrived before the clock moves, or the bound would rightly count this
    // reviewer as silent too.
    if (speaks) ASSERT_TRUE(WaitIo([&] { return Journaled("assistant_text", "looking"); }));
    // A timer is pending in both cases, so the advance has the same effect on the clock and only
    // the earlier output makes the difference.
    ASSERT_TRUE(WaitIo([&] { return clock_.WaiterCount() == 1; }));
    clock_.Advance(std::chrono::seconds(60));
    if (speaks) {
      // A wrong reap would need the loop to run, so it is run dry before checking that nothing
      // happened.
      while (io_.poll() > 0) {
      }
      EXPECT_FALSE(runtime_->ReadTerminationVerdict().has_value());
      EXPECT_FALSE(runtime_->HasExited());
    } else {
      ASSERT_TRUE(WaitIo([&] { return runtime_->HasExited(); }));
      ASSERT_TRUE(runtime_->ReadTerminationVerdict().has_value());
      // rfind with position 0 can match only at the start, so this tests for the prefix and leaves
      // the rest of the reason free.
      EXPECT_EQ(runtime_->ReadTerminationVerdict()->reason.rfind(
                    "kiro_reviewer_first_output_timeout: the reviewer produced no output within 60s", 0),
                0u);
      EXPECT_TRUE(runtime_->ReadTerminationVerdict()->reaped_inside_launch_window);
    }
    DisposeRuntime();
    std::filesystem::remove(AgentLog());
  }
}

}  // namespace
}  // namespace drav
