#include "recording/transcript_recorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/async/event.h"
#include "core/async/shared_ticks.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/harness/disabled_sessions.h"
#include "core/json/json.h"
#include "core/recording/watcher_paths.h"
#include "tests/recording/recorder_test_fixture.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::ClaudeAssistant;
using testing_support::ClaudeSystem;
using testing_support::ClaudeUser;
using testing_support::CodexLine;

using testing_support::ReadText;

std::vector<std::string> Lines(int first, int count, const std::function<std::string(int)>& make) {
  std::vector<std::string> lines;
  for (int n = first; n < first + count; ++n) lines.push_back(make(n));
  return lines;
}

class TranscriptRecorderTest : public testing_support::RecorderTest {};

// Title generation as the test scripts it: each run answers the next
// result (none: no usable title), or hangs until cancelled.
class TitleHousekeeping final : public IRecorderHousekeeping {
 public:
  boost::asio::awaitable<void> PrepareAsync(WatchState&, CancelToken) override { co_return; }
  boost::asio::awaitable<void> RefreshTranscriptAsync(std::string) override { co_return; }
  boost::asio::awaitable<void> BeforeDrainAsync(WatchState&, CancelToken) override { co_return; }
  boost::asio::awaitable<void> AfterDrainAsync(WatchState&, const std::string&, const std::vector<std::string>&,
                                               CancelToken) override {
    co_return;
  }
  boost::asio::awaitable<void> AfterFinalDrainAsync(WatchState&, const std::vector<std::string>&, Clock::SteadyTime,
                                                    CancelToken) override {
    co_return;
  }
  boost::asio::awaitable<std::optional<GeneratedTitle>> GenerateTitleAsync(std::string user,
                                                                           std::optional<std::string> assistant,
                                                                           CancelToken cancel) override {
    prompts.push_back(user + "|" + assistant.value_or(""));
    if (hang) {
      Event never(co_await boost::asio::this_coro::executor);
      co_await never.Wait(cancel);
      co_return std::nullopt;
    }
    if (!title) co_return std::nullopt;
    co_return GeneratedTitle{
        .result = *title, .model = "m", .input_tokens = 10, .output_tokens = 2, .cost_usd = 0.0012};
  }
  void HandOffTitle(const std::string& path) override { handed_off.push_back(path); }
  std::vector<std::string> SpawnedChildKeys() const override { return {}; }

  bool hang = false;
  std::optional<std::string> title;
  std::vector<std::string> prompts;
  std::vector<std::string> handed_off;
};

TEST_F(TranscriptRecorderTest, AMainTranscriptIsHeldBackUntilARealTurnThenFlushedInOneBatch) {
  const RecordingSource source = Source("claude");
  Append(source.transcript_path, Lines(0, 3, ClaudeSystem));
  auto recorder = Make(source);
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return Logged("Buffering 3/10 line(s) until a real turn"); }));
  // Passes that find nothing new log nothing and send nothing.
  AdvanceUntil([] { return false; }, 3);
  EXPECT_EQ(Count("Buffering"), 1);
  EXPECT_TRUE(transport_.batches.empty());

  Append(source.transcript_path, {ClaudeUser("Fix the login bug")});
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.batches.empty(); }));
  EXPECT_TRUE(Logged("Flushing 4 buffered line(s)"));
  EXPECT_TRUE(Logged("Sent 4 line(s) via SignalR"));
  ASSERT_EQ(transport_.batches.size(), 1u);
  EXPECT_EQ(Numbers(transport_.batches[0]), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(recorder->State().lines_processed, 4);
  // The first prompt becomes the initial title once the lines are released.
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.titles.empty(); }));
  EXPECT_EQ(transport_.titles[0], "s1:Fix the login bug");
}

TEST_F(TranscriptRecorderTest, TenPlainLinesFlushAndVendorsThatNeverWaitSendAtOnce) {
  struct Case {
    std::string vendor;
    std::optional<std::string> agent;
    int lines;
  };
  for (const Case& c : std::vector<Case>{{"claude", std::nullopt, 10},
                                         {"claude", "a7", 1},
                                         {"cursor", std::nullopt, 1},
                                         {"muse", std::nullopt, 1},
                                         {"grok", std::nullopt, 1}}) {
    SCOPED_TRACE(c.vendor + (c.agent ? " subagent" : ""));
    transport_.batches.clear();
    const RecordingSource source = Source(c.vendor, c.agent, "s-" + c.vendor + (c.agent ? "-sub" : ""));
    Append(source.transcript_path, Lines(0, c.lines, ClaudeSystem));
    auto recorder = Make(source);
    CancelSource stop;
    Start(recorder, stop.Token());
    ASSERT_TRUE(AdvanceUntil([&] { return !transport_.batches.empty(); }, 10));
    EXPECT_EQ(transport_.batches[0].lines.size(), static_cast<size_t>(c.lines));
    stop.Cancel();
    ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 10));
  }
}

TEST_F(TranscriptRecorderTest, IdleRecordersStartedApartWaitForTheSameInstant) {
  // Recorders of idle sessions pass at shared instants: however many there
  // are, their waits end in one wake-up of the loop.
  const RecordingSource first = Source("claude", std::nullopt, "s-first");
  const RecordingSource second = Source("claude", std::nullopt, "s-second");
  for (const RecordingSource* source : {&first, &second}) {
    Append(source->transcript_path, {ClaudeUser("Fix the login bug"), ClaudeAssistant("Fixed.")});
  }
  CancelSource stop;
  Start(Make(first), stop.Token());
  ASSERT_TRUE(AdvanceUntil([&] { return transport_.batches.size() == 1; }, 10));
  clock_.Advance(std::chrono::milliseconds(300));
  Start(Make(second), stop.Token());
  // A tenth of a second at a time, so that each wait ends when it is due.
  for (int step = 0; step < 30; ++step) {
    clock_.Advance(std::chrono::milliseconds(100));
    Settle();
  }
  ASSERT_EQ(transport_.batches.size(), 2u);
  const std::vector<Clock::SteadyTime> deadlines = clock_.WaiterDeadlines();
  ASSERT_GE(deadlines.size(), 2u);
  EXPECT_EQ(deadlines.front(), deadlines.back());
  stop.Cancel();
}

TEST_F(TranscriptRecorderTest, AFirstPassJustBeforeATickWaitsAWholeSecondForTheNext) {
  // Lines written within a second of the first pass go out together, in the
  // next pass, though the recorder began just before a shared tick.
  const RecordingSource source = Source("claude", std::nullopt, "s-late");
  Append(source.transcript_path, {ClaudeUser("Fix the login bug"), ClaudeAssistant("Fixed.")});
  const Clock::SteadyTime tick = NextSharedTick(clock_.SteadyNow(), std::chrono::seconds(1));
  clock_.Advance(tick - clock_.SteadyNow() - std::chrono::milliseconds(100));
  CancelSource stop;
  Start(Make(source), stop.Token());
  Settle();
  ASSERT_EQ(transport_.batches.size(), 1u);
  Append(source.transcript_path, {ClaudeUser("And the logout bug"), ClaudeAssistant("Fixed too.")});
  for (int step = 0; step < 8; ++step) {
    clock_.Advance(std::chrono::milliseconds(100));
    Settle();
  }
  EXPECT_EQ(transport_.batches.size(), 1u) << "passed again at the tick just after its first pass";
  for (int step = 0; step < 4; ++step) {
    clock_.Advance(std::chrono::milliseconds(100));
    Settle();
  }
  ASSERT_EQ(transport_.batches.size(), 2u);
  EXPECT_EQ(transport_.batches[1].lines.size(), 2u);
  stop.Cancel();
}

TEST_F(TranscriptRecorderTest, ACodexRolloutResumesFromTheServersCursorAndPublishesItsAcknowledgedLine) {
  const RecordingSource source = Source("codex");
  Append(source.transcript_path, Lines(0, 8, CodexLine));
  transport_.connect_answers = {5};
  // Whatever the transport answers, a non-Cursor vendor keeps its own cursor.
  transport_.acked_next_line = 3;
  auto recorder = Make(source);
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.batches.empty(); }));
  EXPECT_TRUE(Logged("Connected via SignalR, resuming from line 5"));
  EXPECT_EQ(Numbers(transport_.batches[0]), (std::vector<int32_t>{5, 6, 7}));
  EXPECT_EQ(recorder->State().lines_processed, 8);
  const std::string acked = WatchAckCursor(ConfigRoot(server_.config_root)).Path(source.session_id);
  ASSERT_TRUE(AdvanceUntil([&] { return ReadText(acked) == "8"; }, 5)) << ReadText(acked);
  EXPECT_TRUE(std::filesystem::path(acked).parent_path().filename() == "watch");
  // The session's end retires it.
  recorder->RetireAckCursor();
  EXPECT_FALSE(std::filesystem::exists(acked));
}

TEST_F(TranscriptRecorderTest, TwoHundredFiftyLinesGoOutInChunksOfAHundred) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, Lines(0, 250, ClaudeSystem));
  auto recorder = Make(source);
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return transport_.batches.size() == 3; }));
  EXPECT_EQ(transport_.batches[0].lines.size(), 100u);
  EXPECT_EQ(transport_.batches[1].lines.size(), 100u);
  EXPECT_EQ(transport_.batches[2].lines.size(), 50u);
  EXPECT_TRUE(transport_.batches[0].more_follows);
  EXPECT_FALSE(transport_.batches[2].more_follows);
  EXPECT_TRUE(Logged("Sent 250 line(s) via SignalR"));
}

// A backlog many read slices long goes out whole and in order within one
// pass of the loop, and so does one left for the final drain.
TEST_F(TranscriptRecorderTest, ABacklogLargerThanAReadSliceArrivesWholeAndInOrder) {
  const RecordingSource source = Source("claude");
  const std::string filler(4000, 'w');
  auto line = [&](int n) { return ClaudeAssistant("part " + std::to_string(n) + " " + filler); };
  const int slice_lines = static_cast<int>(TranscriptRecorder::kReadSliceBytes / line(0).size());
  const int first = slice_lines * 5 / 2;
  const int second = slice_lines * 3 / 2;
  auto append = [&](int from, int count) {
    std::ofstream out(source.transcript_path, std::ios::binary | std::ios::app);
    for (int n = from; n < from + count; ++n) out << line(n) << "\n";
  };
  auto sent = [&] {
    std::vector<int32_t> numbers;
    for (const TranscriptBatch& batch : transport_.batches) {
      for (size_t i = 0; i < batch.lines.size(); ++i) {
        const int32_t number = (*batch.line_numbers)[i];
        EXPECT_EQ(batch.lines[i], line(number));
        numbers.push_back(number);
      }
    }
    return numbers;
  };
  auto expected = [](int count) {
    std::vector<int32_t> numbers(static_cast<size_t>(count));
    for (int n = 0; n < count; ++n) numbers[static_cast<size_t>(n)] = n;
    return numbers;
  };
  append(0, first);
  auto recorder = Make(source);
  CancelSource stop;
  Start(recorder, stop.Token());
  // The manual clock stands still while one pass takes slice after slice.
  ASSERT_TRUE(AdvanceUntil([&] { return recorder->State().lines_processed == first; }, 3));
  EXPECT_EQ(sent(), expected(first));
  EXPECT_GE(Count("line(s) via SignalR"), 3);

  stop.Cancel();
  ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 10));
  append(first, second);
  ASSERT_TRUE(Finish(recorder));
  EXPECT_EQ(recorder->State().lines_processed, first + second);
  EXPECT_EQ(sent(), expected(first + second));
}

TEST_F(TranscriptRecorderTest, AReconnectRewindsToAServerThatIsBehindAndNeverMovesForward) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, Lines(0, 55, ClaudeSystem));
  transport_.connect_answers = {0};
  auto recorder = Make(source);
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return recorder->State().lines_processed == 55; }));
  // A server ahead of the recorder leaves the cursor where it is.
  transport_.connect_answers = {60};
  transport_.RaiseReconnected();
  Settle();
  EXPECT_EQ(recorder->State().lines_processed, 55);
  EXPECT_FALSE(Logged("Server behind"));
  // The connection dropped and the server kept only 40 lines.
  transport_.batches.clear();
  transport_.connect_answers = {40};
  transport_.RaiseReconnected();
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.batches.empty(); }));
  EXPECT_TRUE(Logged("Server behind (40 vs 55), rewinding to resend gap"));
  EXPECT_EQ(Numbers(transport_.batches[0]).front(), 40);
  EXPECT_EQ(Numbers(transport_.batches[0]).back(), 54);
}

TEST_F(TranscriptRecorderTest, AShorterFileKeepsTheCursorAndWarnsOncePerEpisode) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, Lines(0, 2, ClaudeSystem));
  transport_.connect_answers = {5};
  auto recorder = Make(source);
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return Logged("Transcript is shorter than the line cursor (2 < 5)"); }));
  AdvanceUntil([] { return false; }, 3);
  EXPECT_EQ(Count("Transcript is shorter"), 1);
  EXPECT_EQ(recorder->State().lines_processed, 5);
  Append(source.transcript_path, Lines(2, 4, ClaudeSystem));
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.batches.empty(); }));
  EXPECT_EQ(Numbers(transport_.batches[0]), (std::vector<int32_t>{5}));
}

TEST_F(TranscriptRecorderTest, ASendFailureKeepsTheCursorAndTheNextPassSendsTheSameLines) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, Lines(0, 3, ClaudeSystem));
  transport_.refuse_sends = true;
  auto recorder = Make(source);
  Start(recorder);
  ASSERT_TRUE(
      AdvanceUntil([&] { return Logged("SendTranscriptBatch failed, will retry from line 0: the hub is gone"); }));
  EXPECT_EQ(recorder->State().lines_processed, 0);
  transport_.refuse_sends = false;
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.batches.empty(); }));
  EXPECT_EQ(Numbers(transport_.batches[0]), (std::vector<int32_t>{0, 1, 2}));
}

TEST_F(TranscriptRecorderTest, AClaimTakenByAnotherProcessStopsTheRecorderWithNoFinalDrain) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, Lines(0, 2, ClaudeSystem));
  const WatcherPaths paths{(root_ / "watchers").string()};
  std::filesystem::create_directories(paths.directory);
  RecorderClaims claims(paths, clock_, std::string("me"), SystemAtomicWriteCalls());
  ASSERT_TRUE(claims.TryTake(source.Key(), "me", true));
  auto recorder = Make(source, &claims);
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.batches.empty(); }));
  // Another process writes itself into the claim file.
  ASSERT_EQ(
      testing_support::RunChild({"/bin/sh", "-c", "printf 'hosted\\nother' > \"$0\"", *claims.ClaimFile(source.Key())})
          .exit_code,
      0);
  Append(source.transcript_path, Lines(2, 3, ClaudeSystem));
  ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }));
  EXPECT_TRUE(Logged("s1-a7 is no longer this recorder's; stopping with no final drain"));
  EXPECT_TRUE(recorder->Claim().Lost());
  EXPECT_TRUE(Finish(recorder));
  EXPECT_EQ(transport_.batches.size(), 1u);
  EXPECT_TRUE(transport_.drain_completes.empty());
  EXPECT_EQ(Count("is no longer this recorder's"), 1);
}

TEST_F(TranscriptRecorderTest, ASessionThePersonDisabledStopsItsRecorderAlsoWithoutClaimFiles) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, Lines(0, 2, ClaudeSystem));
  auto recorder = Make(source);
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.batches.empty(); }));
  ASSERT_TRUE(DisabledSessions::Mark("s1", ConfigRoot(server_.config_root)));
  ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 5));
  EXPECT_TRUE(recorder->Claim().Lost());
  EXPECT_TRUE(Logged("s1-a7 is no longer this recorder's; stopping with no final drain"));
}

TEST_F(TranscriptRecorderTest, AStopFromTheServerForAnotherKeyIsIgnoredAndForItsOwnEndsTheLoop) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, Lines(0, 1, ClaudeSystem));
  auto recorder = Make(source);
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.batches.empty(); }));
  transport_.RaiseStop("s1", "other source");
  AdvanceUntil([] { return false; }, 2);
  EXPECT_FALSE(run_done_);
  transport_.RaiseStop("s1-a7", "session ended");
  ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 5));
  EXPECT_TRUE(Logged("Received StopWatcher signal: session ended"));
  EXPECT_TRUE(recorder->Outcome().server_stop_requested);
}

TEST_F(TranscriptRecorderTest, AStopWhileTheTransportRefusesSpillsTheUnacknowledgedTailToTheSpool) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, Lines(0, 25, ClaudeSystem));
  transport_.connect_answers = {10};
  transport_.refuse_sends = true;
  auto recorder = Make(source);
  CancelSource stop;
  Start(recorder, stop.Token());
  ASSERT_TRUE(AdvanceUntil([&] { return Logged("SendTranscriptBatch failed, will retry from line 10"); }));
  stop.Cancel();
  ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 5));
  EXPECT_TRUE(Finish(recorder));
  EXPECT_TRUE(
      Logged("Spooled 15 undelivered transcript line(s) at shutdown for s1 — will replay on the next global drain"));
  EXPECT_FALSE(recorder->Outcome().left_lines);
  const TranscriptSpool spool(
      SpoolPartition::Server(ConfigRoot(server_.config_root).Path("transcript-spool"), server_.url), clock_,
      TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
  const std::string text = ReadText(*spool.LivePathFor("s1"));
  auto batch = json::Read<TranscriptBatch>(text.substr(0, text.find('\n')), json::ContextOptions());
  ASSERT_TRUE(batch) << text;
  EXPECT_EQ(Numbers(*batch).front(), 10);
  EXPECT_EQ(Numbers(*batch).back(), 24);
  EXPECT_EQ(batch->lines.size(), 15u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(TranscriptRecorderTest, ASpoolFileAtItsCapMarksTheSessionForImportAndLeavesLines) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, Lines(0, 3, ClaudeSystem));
  transport_.refuse_sends = true;
  transport_.connected = false;
  const TranscriptSpool spool(
      SpoolPartition::Server(ConfigRoot(server_.config_root).Path("transcript-spool"), server_.url), clock_,
      TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
  std::filesystem::create_directories(std::filesystem::path(*spool.LivePathFor("s1")).parent_path());
  std::ofstream(*spool.LivePathFor("s1")) << std::string(TranscriptSpool::kDefaultCapBytes - 10, 'x');
  auto recorder = Make(source);
  EXPECT_TRUE(Finish(recorder));
  EXPECT_TRUE(Logged("session flagged needs-import — recover via `drav import`"));
  EXPECT_TRUE(recorder->Outcome().left_lines);
  EXPECT_NE(ReadText(*spool.MarkerPathFor("s1", std::nullopt)).find("8388608-byte spool cap"), std::string::npos);
}

TEST_F(TranscriptRecorderTest, AMainTranscriptWithNoRealTurnSendsNothingAtTheEndButSignalsDrainComplete) {
  const RecordingSource source = Source("claude");
  Append(source.transcript_path, Lines(0, 3, ClaudeSystem));
  auto recorder = Make(source);
  CancelSource stop;
  Start(recorder, stop.Token());
  ASSERT_TRUE(AdvanceUntil([&] { return Logged("Buffering 3/10"); }));
  stop.Cancel();
  ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 5));
  EXPECT_TRUE(Finish(recorder));
  EXPECT_TRUE(Logged("Session ended with no real turn (3 line(s) buffered); not sending its lines"));
  EXPECT_TRUE(transport_.batches.empty());
  EXPECT_EQ(transport_.drain_completes, std::vector<std::string>{"s1"});
  const TranscriptSpool spool(
      SpoolPartition::Server(ConfigRoot(server_.config_root).Path("transcript-spool"), server_.url), clock_,
      TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
  EXPECT_FALSE(std::filesystem::exists(*spool.LivePathFor("s1")));
}

TEST_F(TranscriptRecorderTest, AUserTurnAmongTheUnsentLinesIsDrainedAtTheEnd) {
  const RecordingSource source = Source("claude");
  Append(source.transcript_path, Lines(0, 2, ClaudeSystem));
  auto recorder = Make(source);
  CancelSource stop;
  Start(recorder, stop.Token());
  ASSERT_TRUE(AdvanceUntil([&] { return Logged("Buffering 2/10"); }));
  stop.Cancel();
  ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 5));
  Append(source.transcript_path, {ClaudeUser("ship it")});
  EXPECT_TRUE(Finish(recorder));
  EXPECT_TRUE(Logged("Session ended below the buffering threshold with a real turn; draining it"));
  ASSERT_EQ(transport_.batches.size(), 1u);
  EXPECT_EQ(Numbers(transport_.batches[0]), (std::vector<int32_t>{0, 1, 2}));
}

TEST_F(TranscriptRecorderTest, IdleRulesEndACodexSessionAfterItsWindowAndAnOutageNeverCounts) {
  ASSERT_EQ(::setenv("DRAV_CODEX_IDLE_MINUTES", "1", 1), 0);
  const RecordingSource source = Source("codex");
  Append(source.transcript_path, Lines(0, 2, CodexLine));
  auto recorder = Make(source);
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.batches.empty(); }));
  // Two minutes with the hub down: paused, not idle.
  transport_.connected = false;
  AdvanceUntil([] { return false; }, 120);
  EXPECT_FALSE(run_done_);
  transport_.connected = true;
  const auto back = clock_.SteadyNow();
  ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 120));
  ::unsetenv("DRAV_CODEX_IDLE_MINUTES");
  EXPECT_TRUE(Logged("codex transcript idle for >1m; ending session (idle_timeout)"));
  EXPECT_TRUE(recorder->Outcome().ended_idle);
  EXPECT_GE(clock_.SteadyNow() - back, std::chrono::seconds(55));
  EXPECT_LE(clock_.SteadyNow() - back, std::chrono::seconds(66));
}

TEST_F(TranscriptRecorderTest, ACursorServerCursorBeyondTheLocalTranscriptQuarantinesTheSession) {
  const RecordingSource source = Source("cursor");
  Append(source.transcript_path, Lines(0, 3, ClaudeSystem));
  transport_.connect_answers = {5};
  auto recorder = Make(source);
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 10));
  EXPECT_TRUE(Logged(
      "cursor_transcript_rewrite_detected: initial resume frontier beyond local transcript — quarantined, exiting"));
  const std::string marker = ConfigRoot(server_.config_root).Path({"cursor-quarantine", "s1.json"});
  EXPECT_NE(ReadText(marker).find("zone=resume_frontier"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(marker).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(Finish(recorder));
  EXPECT_TRUE(Logged("Cursor session s1 is quarantined; skipping shutdown-tail spool"));
  EXPECT_TRUE(transport_.batches.empty());
}

TEST_F(TranscriptRecorderTest, AResumedRecorderScansTheFileForTheFirstPromptWithItsSecretsRedacted) {
  const RecordingSource source = Source("claude");
  Append(source.transcript_path, {ClaudeUser("deploy with AKIAABCDEFGHIJKLMNOP now"), ClaudeAssistant("ok")});
  transport_.connect_answers = {2};
  auto recorder = Make(source);
  Start(recorder);
  Append(source.transcript_path, {ClaudeAssistant("done")});
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.titles.empty(); }));
  EXPECT_TRUE(Logged("Scanning full file for first user text (resumed from later position)"));
  EXPECT_EQ(transport_.titles[0].find("AKIAABCDEFGHIJKLMNOP"), std::string::npos) << transport_.titles[0];
  EXPECT_EQ(transport_.titles[0].rfind("s1:deploy with ", 0), 0u) << transport_.titles[0];
}

// The pull requests a session created count whether their lines lie before
// the server's cursor (read again at connect) or after it, each once.
TEST_F(TranscriptRecorderTest, CreatedPullRequestsBeforeAndAfterTheServersCursorAreBothLeftForLinking) {
  const RecordingSource source = Source("claude");
  const auto created = [](int number) {
    const std::string url = "https://github.com/o/r/pull/" + std::to_string(number);
    return R"({"type":"user","toolUseResult":{"stdout":")" + url +
           R"(\n","stderr":"","gitOperation":{"pr":{"action":"created","url":")" + url + R"("}}}})";
  };
  Append(source.transcript_path, {ClaudeUser("open two pull requests"), created(7)});
  transport_.connect_answers = {2};
  auto recorder = Make(source);
  Start(recorder);
  Append(source.transcript_path, {created(8), created(7), ClaudeAssistant("done")});
  ASSERT_TRUE(AdvanceUntil([&] { return recorder->State().lines_processed == 5; }));
  std::vector<int32_t> numbers;
  for (const CreatedPullRequest& pr : recorder->State().created_pull_requests) numbers.push_back(pr.number);
  EXPECT_EQ(numbers, (std::vector<int32_t>{7, 8}));
  EXPECT_TRUE(Logged("Created PR found: https://github.com/o/r/pull/7 (claude)"));
}

TEST_F(TranscriptRecorderTest, ATranscriptOutsideTheVendorsFoldersOrBehindALinkIsNeverRead) {
  std::filesystem::create_directories(root_ / "elsewhere");
  const std::string outside = (root_ / "elsewhere" / "secrets.jsonl").string();
  Append(outside, Lines(0, 3, ClaudeSystem));
  RecordingSource linked = Source("claude", "a7");
  std::filesystem::create_symlink(outside, linked.transcript_path);
  RecordingSource elsewhere = Source("claude", "a8");
  elsewhere.transcript_path = outside;
  for (const RecordingSource& source : {linked, elsewhere}) {
    SCOPED_TRACE(source.transcript_path);
    auto recorder = Make(source);
    CancelSource stop;
    Start(recorder, stop.Token());
    AdvanceUntil([] { return false; }, 3);
    stop.Cancel();
    ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 5));
    EXPECT_TRUE(Finish(recorder));
  }
  EXPECT_TRUE(transport_.batches.empty());
  EXPECT_EQ(Count("under the vendor's transcript folders; not reading it"), 2);
  const TranscriptSpool spool(
      SpoolPartition::Server(ConfigRoot(server_.config_root).Path("transcript-spool"), server_.url), clock_,
      TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
  EXPECT_FALSE(std::filesystem::exists(*spool.LivePathFor("s1")));
}

TEST_F(TranscriptRecorderTest, AGeneratedTitleFollowsARealTurnAndIsPostedOnce) {
  TitleHousekeeping titles;
  titles.title = "Fix login";
  housekeeping_in_use_ = &titles;
  const RecordingSource source = Source("claude");
  Append(source.transcript_path, {ClaudeUser("the login page 500s"), ClaudeAssistant("Looking at it")});
  auto recorder = Make(source);
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return Logged("LLM title generated: Fix login"); }));
  EXPECT_TRUE(Logged("Triggering LLM title generation (attempt 1/5, events: 2)"));
  EXPECT_TRUE(Logged("Title usage: model=m input=10 output=2 cost=$0.0012"));
  EXPECT_EQ(transport_.titles, (std::vector<std::string>{"s1:the login page 500s", "s1:Fix login"}));
  AdvanceUntil([] { return false; }, 5);
  EXPECT_EQ(titles.prompts, std::vector<std::string>{"the login page 500s|Looking at it"});
}

TEST_F(TranscriptRecorderTest, FiveRunsWithoutAUsableTitleEndTheAttempts) {
  TitleHousekeeping titles;
  housekeeping_in_use_ = &titles;
  const RecordingSource source = Source("claude");
  Append(source.transcript_path, {ClaudeUser("hello"), ClaudeAssistant("hi")});
  auto recorder = Make(source);
  Start(recorder);
  ASSERT_TRUE(AdvanceUntil([&] { return titles.prompts.size() == 5; }));
  AdvanceUntil([] { return false; }, 10);
  EXPECT_EQ(titles.prompts.size(), 5u);
  EXPECT_TRUE(Logged("Title generation attempt 5/5 returned no usable result"));
  EXPECT_FALSE(Logged("attempt 6/5"));
}

TEST_F(TranscriptRecorderTest, AGeneratedTitleStillRunningOnADisconnectedShutdownIsHandedOff) {
  TitleHousekeeping titles;
  titles.hang = true;
  housekeeping_in_use_ = &titles;
  const RecordingSource source = Source("claude");
  Append(source.transcript_path, {ClaudeUser("hello"), ClaudeAssistant("hi")});
  auto recorder = Make(source);
  CancelSource stop;
  Start(recorder, stop.Token());
  ASSERT_TRUE(AdvanceUntil([&] { return titles.prompts.size() == 1; }));
  transport_.connected = false;
  stop.Cancel();
  ASSERT_TRUE(AdvanceUntil([&] { return run_done_; }, 10));
  EXPECT_TRUE(Finish(recorder));
  EXPECT_TRUE(Logged("Waiting up to 0.0s for the generated title before closing the connection"));
  EXPECT_TRUE(Logged("Generated title not ready before shutdown; handing it to a title generator"));
  EXPECT_EQ(titles.handed_off, std::vector<std::string>{source.transcript_path});
  EXPECT_TRUE(transport_.drain_completes.empty());
}

}  // namespace
}  // namespace drav
