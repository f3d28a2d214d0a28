/*
 * Exercises the choice between sending canonical batches and leaving a chunk to be sent raw.
 * Opening asks the transport whether it takes canonical batches, then either installs a projection
 * at once or returns a plan that replays the lines before the cursor. Completing that plan
 * installs the projection or turns the route raw with a logged reason. Sending uses the installed
 * projection, and refusals or repeated failures also turn the route raw. A reset stands for a
 * reconnect: it forgets the transport's answer and the raw state, and makes plans opened before it
 * ineffective.
 */
#include "recording/recorder_canonical_route.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recording/redaction/transcript_capture.h"
#include "tests/recording/canonical/scripted_projection.h"
#include "tests/recording/redaction/capture_test_util.h"
#include "tests/support/recording_transport_double.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"
#include "transcripts/transcript_projection.h"

namespace drav {
namespace {

using testing_support::LineLog;
using testing_support::RunAwaitable;

// Counts the support questions and keeps each batch sent, including those answered with a failure.
// Queued answers are used up in order; with none queued, a batch is accepted.
class FakeTransport final : public testing_support::RecordingTransportDouble {
 public:
  boost::asio::awaitable<Result<bool>> SupportsCanonicalAsync(CancelToken) override {
    ++asked;
    // Runs between the question and its answer, which lets a test place a reconnect exactly there.
    if (while_asking) while_asking();
    co_return supported;
  }
  boost::asio::awaitable<Result<CanonicalSendResult>> SendCanonicalBatchAsync(const CanonicalTranscriptBatch& batch,
                                                                             CancelToken) override {
    sent.push_back(batch);
    Result<CanonicalSendResult> answer = CanonicalSendResult{.next_line_number = 0};
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    co_return answer;
  }

  bool supported = true;
  int asked = 0;
  std::function<void()> while_asking;
  std::deque<Result<CanonicalSendResult>> answers;
  std::vector<CanonicalTranscriptBatch> sent;
};

TranscriptBatch Chunk(int32_t first, int32_t count, std::string text = "{}") {
  TranscriptBatch chunk;
  chunk.session_id = "s";
  chunk.line_numbers.emplace();
  for (int32_t n = first; n < first + count; ++n) {
    chunk.lines.push_back(text);
    chunk.line_numbers->push_back(n);
  }
  return chunk;
}

// Registers scripted projection and signals for one vendor. The registry is shared by the process
// and holds plain pointers to fixture members, so teardown must remove them before those members
// are destroyed.
class RecorderCanonicalRouteTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_TRUE(TranscriptProjection::Register("claude", &projector_));
    ASSERT_TRUE(TranscriptSignals::Register("claude", &signals_));
    source_.session_id = "s";
    source_.vendor = "claude";
    source_.transcript_path = (root_ / "s.jsonl").string();
  }
  void TearDown() override {
    TranscriptProjection::Register("claude", nullptr);
    TranscriptSignals::Register("claude", nullptr);
    ScratchDirTest::TearDown();
  }

  // Numbers lines from zero, so 40 lines are 0 to 39 and exactly fill the space before cursor 40.
  void WriteTranscript(int lines) {
    std::ofstream out(source_.transcript_path);
    for (int n = 0; n < lines; ++n) out << "{\"n\":" << n << "}\n";
  }

  // A failed open is reported as a test failure and yields an empty plan, so the caller can go on
  // without reading a missing value.
  RecorderCanonicalRoute::ReplayPlan Open(RecorderCanonicalRoute& route, int32_t line, CancelToken cancel = {}) {
    Result<RecorderCanonicalRoute::ReplayPlan> plan = RunAwaitable(route.OpenAsync(line, cancel));
    EXPECT_TRUE(plan);
    return plan ? std::move(*plan) : RecorderCanonicalRoute::ReplayPlan{};
  }
  // The recorder's replay of the lines before the cursor, then the completion.
  void Replay(RecorderCanonicalRoute::ReplayPlan& plan, int32_t line, CancelToken token = {}) {
    ASSERT_TRUE(plan.wants_replay);
    RunAwaitable(TranscriptReplay::ReplayAsync(source_.transcript_path, line, {plan.consumer_for(token)}, token,
                                               warnings_));
    plan.complete();
  }
  // Three outcomes matter: true means the chunk went out as a canonical batch, false means the
  // caller has to send it raw, and an error means the canonical send itself failed.
  Result<bool> Send(RecorderCanonicalRoute& route, const TranscriptBatch& chunk, int32_t line,
                    const LineStamps* stamps = nullptr) {
    return RunAwaitable(route.TrySendAsync(chunk, stamps, line, CancelToken()));
  }

  testing_support::ScriptedProjection projector_;
  testing_support::ScriptedSignals signals_;
  RecordingSource source_;
  FakeTransport transport_;
  testing_support::ManualClock time_;
  LineLog log_;
  LineLog warnings_;
  // Gives each line back unchanged and without a loss reason, so capture never stands in the way
  // unless a test passes another decider.
  std::unique_ptr<LineCaptureDecider> capture_ = ReplayCapture::With(testing_support::RedactionBy(
      [](std::string_view line) { return RedactionOutcome{std::string(line), std::nullopt, 1, 1}; }));
};

// The fixture registers a projection for another vendor only. Without one there is nothing to ask
// the server about, so the route declines before using the transport.
TEST_F(RecorderCanonicalRouteTest, ANonCanonicalVendorNeverAsksAndSendsRaw) {
  source_.vendor = "codex";
  RecorderCanonicalRoute route(transport_, source_, time_, log_, *capture_);
  EXPECT_FALSE(Open(route, 0).wants_replay);
  EXPECT_EQ(Send(route, Chunk(0, 2), 0).value(), false);
  EXPECT_EQ(transport_.asked, 0);
  EXPECT_TRUE(transport_.sent.empty());
}

TEST_F(RecorderCanonicalRouteTest, CursorZeroInstallsAtOnceAndAReconnectAsksAgain) {
  RecorderCanonicalRoute route(transport_, source_, time_, log_, *capture_);
  // Nothing lies before line zero, so no replay is needed and the projection is ready as soon as
  // the server agrees.
  EXPECT_FALSE(Open(route, 0).wants_replay);
  EXPECT_TRUE(route.installed());
  EXPECT_EQ(Send(route, Chunk(0, 2), 0).value(), true);
  ASSERT_EQ(transport_.sent.size(), 1u);
  EXPECT_EQ(transport_.sent[0].events.size(), 2u);
  // The route is already installed, so opening at a later cursor neither asks again nor needs a
  // replay.
  Open(route, 2);
  EXPECT_EQ(transport_.asked, 1);

  route.Reset();
  EXPECT_FALSE(route.installed());
  Open(route, 0);
  EXPECT_EQ(transport_.asked, 2);
  EXPECT_TRUE(route.installed());

  // A server that does not take canonical batches: asked once, every chunk raw.
  transport_.supported = false;
  route.Reset();
  Open(route, 0);
  // The refusal is remembered until the next reset. The count is therefore three: one question for
  // each of the three connects, none for this repeat.
  Open(route, 0);
  EXPECT_EQ(transport_.asked, 3);
  EXPECT_FALSE(route.installed());
  EXPECT_EQ(Send(route, Chunk(2, 1), 2).value(), false);
}

// An answer or a replay belongs to the connect it was started under. Taking over a late one would
// install a projection for a connection that is gone.
TEST_F(RecorderCanonicalRouteTest, AnAnswerThatArrivesAfterAReconnectInstallsNothing) {
  RecorderCanonicalRoute route(transport_, source_, time_, log_, *capture_);
  transport_.while_asking = [&] {
    transport_.while_asking = nullptr;
    route.Reset();
  };
  EXPECT_FALSE(Open(route, 0).wants_replay);
  EXPECT_FALSE(route.installed());
  Open(route, 0);
  EXPECT_EQ(transport_.asked, 2);
  EXPECT_TRUE(route.installed());

  // A replay that completes after a reconnect installs nothing either.
  WriteTranscript(5);
  route.Reset();
  RecorderCanonicalRoute::ReplayPlan plan = Open(route, 5);
  // The reset falls between opening and replaying. The finished replay must neither install nor
  // mark the new connect raw.
  route.Reset();
  Replay(plan, 5);
  EXPECT_FALSE(route.installed());
  EXPECT_FALSE(route.raw());
}

// Covers four endings: a full replay installs; a transcript that is too short and an expired time
// limit both go raw with a message; a cancelled open ends silently.
TEST_F(RecorderCanonicalRouteTest, TheReplayInstallsOrRefusesWithItsReason) {
  WriteTranscript(40);
  {
    RecorderCanonicalRoute route(transport_, source_, time_, log_, *capture_);
    RecorderCanonicalRoute::ReplayPlan plan = Open(route, 40);
    Replay(plan, 40);
    EXPECT_TRUE(route.installed());
    EXPECT_TRUE(log_.Lines().empty());
  }
  {
    RecorderCanonicalRoute route(transport_, source_, time_, log_, *capture_);
    RecorderCanonicalRoute::ReplayPlan plan = Open(route, 50);
    Replay(plan, 50);
    EXPECT_FALSE(route.installed());
    EXPECT_TRUE(route.raw());
    EXPECT_EQ(log_.Take(), std::vector<std::string>{
                               "The transcript has 40 of the 50 lines before the cursor; sending raw lines until the "
                               "next connect"});
    // Raw holds for the rest of the connect, so opening again must not start another replay that
    // would also fail. Only the reset lifts it.
    EXPECT_FALSE(Open(route, 50).wants_replay);
    route.Reset();
    EXPECT_FALSE(route.raw());
  }
  {
    RecorderCanonicalRoute route(transport_, source_, time_, log_, *capture_);
    RecorderCanonicalRoute::ReplayPlan plan = Open(route, 40);
    CancelSource limit;
    TranscriptReplayConsumer consumer = plan.consumer_for(limit.Token());
    for (int n = 0; n < 12; ++n) consumer.on_line("{\"n\":" + std::to_string(n) + "}");
    limit.Cancel();
    plan.complete();
    EXPECT_EQ(log_.Take(), std::vector<std::string>{
                               "Projecting the lines before line 40 ran out of time at line 12; sending raw lines "
                               "until the next connect"});
  }
  {
    // The open's own cancellation: nothing installed, nothing logged.
    RecorderCanonicalRoute route(transport_, source_, time_, log_, *capture_);
    CancelSource open;
    // The token belongs to the open itself, and the replay below runs under a different one. The
    // silent ending therefore comes from the plan remembering the open's token.
    RecorderCanonicalRoute::ReplayPlan plan = Open(route, 40, open.Token());
    open.Cancel();
    Replay(plan, 40);
    EXPECT_FALSE(route.installed());
    EXPECT_FALSE(route.raw());
    EXPECT_TRUE(log_.Lines().empty());
  }
}

// A line too large to keep without asking goes to the recorder's decider;
// one whose redaction runs out of time cannot be replayed.
TEST_F(RecorderCanonicalRouteTest, AnUndecidedLineStopsTheReplay) {
  {
    std::ofstream out(source_.transcript_path);
    out << "{\"n\":0}\n{\"n\":1}\n{\"big\":\"" << std::string(700'000, 'x') << "\"}\n{\"n\":3}\n";
  }
  std::unique_ptr<LineCaptureDecider> timing_out = ReplayCapture::With(testing_support::RedactionBy([](std::string_view line) {
    return RedactionOutcome{std::string(line), RedactionLossReason::kRecordBudget, 1, 1};
  }));
  RecorderCanonicalRoute route(transport_, source_, time_, log_, *timing_out);
  RecorderCanonicalRoute::ReplayPlan plan = Open(route, 4);
  Replay(plan, 4);
  EXPECT_EQ(log_.Take(), std::vector<std::string>{
                             "Redacting line 2 to tell whether its capture kept it ran out of time; sending raw lines "
                             "until the next connect"});
  EXPECT_TRUE(route.raw());
}

// The route remembers the latest failing line. A failure from another line replaces that record, a
// success leaves it in place, and a second failure from the same line turns the route raw.
TEST_F(RecorderCanonicalRouteTest, TwoFailuresFromOneLineGoRawAndASuccessBetweenDoesNotClearThem) {
  RecorderCanonicalRoute route(transport_, source_, time_, log_, *capture_);
  const Error failure = Error::Make(ErrorReason::kIo, "hub down");
  struct Step {
    int32_t line;
    bool fails;
  };
  // 120 fails, 180 fails (replaces the record), 180 succeeds, 180 fails: raw.
  const Step steps[] = {{120, true}, {180, true}, {180, false}, {180, true}};
  for (const Step& step : steps) {
    // Opening at zero keeps the route installed for each step without a transcript to replay,
    // whatever line the chunk starts from.
    Open(route, 0);
    ASSERT_TRUE(route.installed());
    if (step.fails) transport_.answers.push_back(failure);
    Result<bool> sent = Send(route, Chunk(step.line, 3), step.line);
    EXPECT_EQ(sent.has_value(), !step.fails);
  }
  EXPECT_TRUE(route.raw());
  EXPECT_EQ(log_.Take(), std::vector<std::string>{
                             "Canonical batches from line 180 failed twice; sending raw lines until the next connect"});
  EXPECT_EQ(Send(route, Chunk(183, 1), 183).value(), false);

  // A resend after a failure goes out as the same canonical batch.
  route.Reset();
  Open(route, 0);
  transport_.sent.clear();
  transport_.answers.push_back(failure);
  // This is the error outcome, not an answer of false: the chunk remains unsent, but one failure
  // is not enough to go raw, so the resend is canonical again.
  EXPECT_FALSE(Send(route, Chunk(120, 3), 120));
  Open(route, 0);
  EXPECT_EQ(Send(route, Chunk(120, 3), 120).value(), true);
  ASSERT_EQ(transport_.sent.size(), 2u);
  EXPECT_EQ(transport_.sent[0].events.size(), transport_.sent[1].events.size());
  EXPECT_FALSE(route.raw());
}

// The refusal arrives in a successful answer, not as an error, and a single one is enough to go
// raw.
TEST_F(RecorderCanonicalRouteTest, AnUnsupportedRefusalGoesRaw) {
  RecorderCanonicalRoute route(transport_, source_, time_, log_, *capture_);
  Open(route, 0);
  transport_.answers.push_back(CanonicalSendResult{.next_line_number = 0, .unsupported = true});
  EXPECT_EQ(Send(route, Chunk(0, 2), 0).value(), false);
  EXPECT_TRUE(route.raw());
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"The server refused a canonical batch as unsupported; sending raw "
                                                  "lines until the next connect"});
}

TEST_F(RecorderCanonicalRouteTest, AStampThatWentOnNoUserMessageIsLogged) {
  projector_.script["assistant"] = ProjectionResult::Of(std::vector<CanonicalEvent>{testing_support::TextEvent(1)});
  RecorderCanonicalRoute route(transport_, source_, time_, log_, *capture_);
  Open(route, 0);
  TranscriptBatch chunk = Chunk(0, 3);
  chunk.lines[1] = "assistant";
  const LineStamps stamps = {{0, LineStamp{.line_number = 0, .is_local = true}},
                             {1, LineStamp{.line_number = 1, .is_local = true}}};
  EXPECT_EQ(Send(route, chunk, 0, &stamps).value(), true);
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"Line 1's stamp went on no user message; dropped"});
}

}  // namespace
}  // namespace drav
