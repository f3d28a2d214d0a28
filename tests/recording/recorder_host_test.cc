/*
 * Runs a RecorderHost against a transport double and a manual clock, with the test fixture itself
 * as the host's owner, so that supersession, retry delays and shutdown bounds are checked without
 * real waiting. The host asks the fixture for a context and reports ended attempts back to it; the
 * tests read both tallies beside the transport's calls, the log and the import marker on disk.
 * Coroutines are spawned on the fixture's loop and move only while AdvanceUntil steps the clock,
 * so a test spawns, advances, then checks. Locals captured by a completion handler must outlive
 * that advance.
 */
#include "recording/recorder_host.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/async/event.h"
#include "core/recording/transcript_spool.h"
#include "tests/recording/recorder_test_fixture.h"

namespace drav {
namespace {

using testing_support::ClaudeSystem;

// Housekeeping whose drains can be made to hang: a recorder stuck in it
// stops beating.
class HangingHousekeeping final : public IRecorderHousekeeping {
 public:
  explicit HangingHousekeeping(boost::asio::any_io_executor executor) : never_(std::move(executor)) {}
  boost::asio::awaitable<void> PrepareAsync(WatchState&, CancelToken) override { co_return; }
  boost::asio::awaitable<void> RefreshTranscriptAsync(std::string) override { co_return; }
  boost::asio::awaitable<void> BeforeDrainAsync(WatchState&, CancelToken cancel) override {
    // The wait gets the drain's own token but ignores asio's cancellation. The final hang below
    // gets an empty token as well, so only setting the event ends that one.
    if (hang_drains) co_await never_.Wait(cancel, Event::AsioCancellation::kIgnored);
  }
  boost::asio::awaitable<void> AfterDrainAsync(WatchState&, const std::string&, const std::vector<std::string>&,
                                               CancelToken) override {
    co_return;
  }
  boost::asio::awaitable<void> AfterFinalDrainAsync(WatchState&, const std::vector<std::string>&, Clock::SteadyTime,
                                                    CancelToken) override {
    // Ignores its cancellation: a final drain that never ends.
    if (hang_final) co_await never_.Wait(CancelToken(), Event::AsioCancellation::kIgnored);
  }
  boost::asio::awaitable<std::optional<GeneratedTitle>> GenerateTitleAsync(std::string, std::optional<std::string>,
                                                                           CancelToken) override {
    co_return std::nullopt;
  }
  void HandOffTitle(const std::string&) override {}
  std::vector<std::string> SpawnedChildKeys() const override { return {}; }

  // Read when a drain begins: clearing it lets later drains pass but does not release one that
  // already waits.
  bool hang_drains = false;
  bool hang_final = false;
  // Stays unset for the whole test body; HostTest's TearDown sets it to free whatever is still
  // parked here.
  Event never_;
};

// Being the owner lets a test see what the host asks for and reports without a second double.
class HostTest : public testing_support::RecorderTest, public IRecorderHostOwner {
 protected:
  // Every context wraps the same hanging_, so a flag a test flips reaches running recorders as
  // well as later ones. The counter tells how many contexts the host has asked for.
  OwnedRecorderContext ContextFor(const RecordingSource&, RecorderBeat&) override {
    ++contexts;
    return OwnedRecorderContext{ContextWith(hanging_), nullptr};
  }
  std::optional<Shared<IRowStamper>> StamperFor(const RecordingSource&) override { return std::nullopt; }
  // Kept in order of arrival, so ends.back() is the latest report.
  void OnAttemptEnded(const RecorderAttemptEnded& ended) override { ends.push_back(ended); }
  bool KeepsClaimOffline(const RecordingSource&) override { return true; }

  // The order matters. The stop is bounded at five seconds because a drain may still be parked in
  // never_; setting the event then frees it before CloseAsync runs. The host goes before the base
  // teardown, since it was built on the base fixture's transport, clock and loop.
  void TearDown() override {
    if (host_) {
      bool stopped = false;
      boost::asio::co_spawn(io_, host_->StopAllAsync(std::chrono::seconds(5), CancelToken()),
                            [&](std::exception_ptr) { stopped = true; });
      AdvanceUntil([&] { return stopped; }, 10);
      hanging_.never_.Set();
      bool closed = false;
      boost::asio::co_spawn(io_, host_->CloseAsync(), [&](std::exception_ptr) { closed = true; });
      AdvanceUntil([&] { return closed; }, 10);
      host_.reset();
    }
    RecorderTest::TearDown();
  }

  // Built on first use, so a test can prepare the transport's answers and the hang flags
  // beforehand. A test that never calls it leaves host_ null, which TearDown allows for.
  RecorderHost& Host() {
    if (!host_) host_ = std::make_unique<RecorderHost>(transport_, *this, clock_, nullptr, io_.get_executor());
    return *host_;
  }

  // Finds the marker through a second spool over the same configuration root and server URL. The
  // lookup names no agent, so the tests that record s1-a7 read the marker of session s1.
  std::string SpoolMarker(const std::string& session) const {
    const TranscriptSpool spool(
        SpoolPartition::Server(ConfigRoot(server_.config_root).Path("transcript-spool"), server_.url), clock_,
        TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
    // With no file at that path the stream does not open and the result is an empty string, which
    // the abandonment test takes as no marker.
    std::ifstream in(*spool.MarkerPathFor(session, std::nullopt));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  HangingHousekeeping hanging_{io_.get_executor()};
  std::unique_ptr<RecorderHost> host_;
  int contexts = 0;
  std::vector<RecorderAttemptEnded> ends;
};

TEST_F(HostTest, OneEntryPerKeyAndNoneOnceStoppingAll) {
  RecordingSource main = Source("claude");
  RecordingSource sub = Source("claude", "a7");
  Append(main.transcript_path, {ClaudeSystem(0)});
  EXPECT_TRUE(Host().TryAdd(main));
  EXPECT_TRUE(Host().TryAdd(sub));
  // Same session and agent with another path still gives the key s1, so the path is no part of a
  // source's identity.
  RecordingSource moved = main;
  moved.transcript_path += ".moved";
  EXPECT_FALSE(Host().TryAdd(moved));
  EXPECT_EQ(Host().ActiveKeys(), (std::vector<std::string>{"s1", "s1-a7"}));
  bool stopped = false;
  boost::asio::co_spawn(io_, Host().StopAllAsync(std::chrono::seconds(5), CancelToken()),
                        [&](std::exception_ptr) { stopped = true; });
  // The loop has not run since the spawn, and a coroutine spawned from outside the loop is only
  // queued. The refusal must therefore take effect when StopAllAsync is called, not when its
  // coroutine first resumes.
  EXPECT_FALSE(Host().TryAdd(Source("claude", std::nullopt, "s2")));
  ASSERT_TRUE(AdvanceUntil([&] { return stopped; }, 10));
  EXPECT_TRUE(Host().ActiveKeys().empty());
  // Every source ended with one final drain, by the recorder that ran it.
  ASSERT_EQ(ends.size(), 2u);
  for (const RecorderAttemptEnded& ended : ends) {
    EXPECT_TRUE(ended.source_ended);
    EXPECT_FALSE(ended.failure) << ended.ToString();
  }
  // Two sources and two contexts: stopping built no additional recorder for the final drains.
  EXPECT_EQ(contexts, 2);
  EXPECT_EQ(transport_.detaches.size(), 2u);
}

TEST_F(HostTest, ARecorderThatStopsBeatingIsSupersededAfterFiftySecondsWhileTheHubIsUp) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, {ClaudeSystem(0)});
  hanging_.hang_drains = true;
  ASSERT_TRUE(Host().TryAdd(source));
  // The limit of 70 clock seconds leaves 20 beyond the 50 the watchdog needs.
  ASSERT_TRUE(AdvanceUntil([&] { return Logged("went 50s without a beat, so another attempt takes over"); }, 70));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0].source_ended);
  ASSERT_TRUE(ends[0].failure);
  EXPECT_EQ(ends[0].failure->code, ErrorReason::kTimeout);
  // The next attempt follows after the first delay.
  hanging_.hang_drains = false;
  // The flag had to be cleared first, because the second attempt uses the same housekeeping and
  // would hang in its drain too. A batch shows that the new recorder really sends.
  ASSERT_TRUE(AdvanceUntil([&] { return contexts == 2 && !transport_.batches.empty(); }, 10));
}

TEST_F(HostTest, WhileTheHubIsDownASilentRecorderIsExcusedNotSuperseded) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, {ClaudeSystem(0)});
  hanging_.hang_drains = true;
  ASSERT_TRUE(Host().TryAdd(source));
  // Waiting for the connect makes sure the attempt is under way before the link drops.
  ASSERT_TRUE(AdvanceUntil([&] { return transport_.connects.size() == 1; }, 5));
  transport_.connected = false;
  // A condition that is never true makes this run the full 180 seconds, more than three times the
  // 50 that supersede a silent recorder while the hub is up.
  AdvanceUntil([] { return false; }, 180);
  EXPECT_FALSE(Logged("without a beat"));
  EXPECT_TRUE(ends.empty());
}

TEST_F(HostTest, FailedAttemptsAreRetriedAfterGrowingDelays) {
  const RecordingSource source = Source("claude", "a7");
  transport_.connect_answers = {Error::Make(ErrorReason::kIo, "the hub refused")};
  ASSERT_TRUE(Host().TryAdd(source));
  std::vector<Clock::SteadyTime> attempts;
  size_t seen = 0;
  AdvanceUntil(
      [&] {
        // Checked once per clock second after the loop has settled, so an attempt is stamped with
        // the second it connected in. Two connects within one second would count as one attempt.
        if (transport_.connects.size() > seen) {
          seen = transport_.connects.size();
          attempts.push_back(clock_.SteadyNow());
        }
        return attempts.size() == 8;
      },
      200);
  ASSERT_EQ(attempts.size(), 8u);
  std::vector<int64_t> delays;
  // Eight attempts give seven gaps.
  for (size_t i = 1; i < attempts.size(); ++i) {
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(attempts[i] - attempts[i - 1]).count());
  }
  // The delay doubles from one second and is capped at 30, where doubling 16 would give 32. The
  // gaps add up to 91 seconds, well inside the 200 allowed above.
  EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_TRUE(Logged("Recording s1-a7 failed and will retry: the hub refused"));
}

TEST_F(HostTest, AStopDuringARetryDelayDrainsOnceWithAFreshRecorder) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, {ClaudeSystem(0), ClaudeSystem(1)});
  // The first connect is refused and the second, made by the drain, succeeds.
  transport_.connect_answers = {Error::Make(ErrorReason::kIo, "the hub refused"), 0};
  ASSERT_TRUE(Host().TryAdd(source));
  // AdvanceUntil tests its condition before each step, so it returns in the very second the
  // attempt failed, while the one-second retry delay is still pending.
  ASSERT_TRUE(AdvanceUntil([&] { return ends.size() == 1; }, 5));
  std::optional<Result<void>> finished;
  boost::asio::co_spawn(io_, Host().FinishAsync("s1-a7", CancelToken(), false),
                        [&](std::exception_ptr, Result<void> result) { finished = result; });
  ASSERT_TRUE(AdvanceUntil([&] { return finished.has_value(); }, 10));
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_TRUE(ends[1].source_ended);
  EXPECT_FALSE(ends[1].failure);
  // The refused attempt sent nothing, so both lines arrive together in the one batch of the fresh
  // recorder.
  ASSERT_EQ(transport_.batches.size(), 1u);
  EXPECT_EQ(transport_.batches[0].lines.size(), 2u);
  EXPECT_EQ(transport_.drain_completes, std::vector<std::string>{"s1-a7"});
}

TEST_F(HostTest, StopAllMarksADrainThatOutlivesTheBoundForImport) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, {ClaudeSystem(0)});
  hanging_.hang_final = true;
  ASSERT_TRUE(Host().TryAdd(source));
  // A first batch proves that ordinary recording works before the stop; only the final drain
  // hangs.
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.batches.empty(); }, 5));
  bool stopped = false;
  const auto began = clock_.SteadyNow();
  boost::asio::co_spawn(io_, Host().StopAllAsync(std::chrono::seconds(5), CancelToken()),
                        [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(AdvanceUntil([&] { return stopped; }, 10));
  // Exactly the bound: the stop neither gives up early nor waits for the parked drain.
  EXPECT_EQ(clock_.SteadyNow() - began, std::chrono::seconds(5));
  EXPECT_TRUE(Logged("Recording s1-a7 did not finish within the shutdown's bound, marking it for import"));
  EXPECT_NE(SpoolMarker("s1").find("shutdown bound passed before the final drain finished"), std::string::npos);
}

TEST_F(HostTest, AnAbandonedSourceEndsWithNoDrainAndNoMarker) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, {ClaudeSystem(0)});
  ASSERT_TRUE(Host().TryAdd(source));
  ASSERT_TRUE(AdvanceUntil([&] { return !transport_.batches.empty(); }, 5));
  Completion<Done> done = Host().AbandonAsync("s1-a7");
  // Appended after the abandonment, so this line must not be sent. The batch count below stays at
  // the one batch from before.
  Append(source.transcript_path, {ClaudeSystem(1)});
  ASSERT_TRUE(AdvanceUntil([&] { return done.IsDone(); }, 10));
  ASSERT_FALSE(ends.empty());
  EXPECT_TRUE(ends.back().lost_claim);
  EXPECT_TRUE(ends.back().source_ended);
  EXPECT_EQ(transport_.batches.size(), 1u);
  EXPECT_TRUE(transport_.drain_completes.empty());
  EXPECT_TRUE(SpoolMarker("s1").empty());
  // An unknown key completes at once, with no step of the loop.
  EXPECT_TRUE(Host().AbandonAsync("unknown").IsDone());
}

TEST_F(HostTest, AConnectGivenUpWhileItRunsIsNotDetachedWhileItsSourceIsStillRecorded) {
  const RecordingSource source = Source("claude", "a7");
  Append(source.transcript_path, {ClaudeSystem(0)});
  // The transport keeps a pointer to this local, so it is set before the test body ends.
  Event hold(io_.get_executor());
  transport_.hold_connects = &hold;
  ASSERT_TRUE(Host().TryAdd(source));
  ASSERT_TRUE(AdvanceUntil([&] { return transport_.connects.size() == 1; }, 5));
  std::optional<Result<void>> finished;
  boost::asio::co_spawn(io_, Host().FinishAsync("s1-a7", CancelToken(), true),
                        [&](std::exception_ptr, Result<void> result) { finished = result; });
  // The stopped attempt gave its connect up; the one drain connects anew.
  ASSERT_TRUE(AdvanceUntil([&] { return transport_.connects.size() == 2; }, 5));
  // Releases both connects. The given-up one now lands late, while the drain is recording the same
  // key; detaching for it would remove the registration the drain depends on.
  hold.Set();
  ASSERT_TRUE(AdvanceUntil([&] { return finished.has_value(); }, 30));
  EXPECT_TRUE(Logged("A late connect of s1-a7 landed while it is being recorded, so it stays registered"));
  ASSERT_EQ(transport_.batches.size(), 1u);
  // Only the run's own end detaches the source.
  EXPECT_EQ(transport_.detaches, std::vector<std::string>{"s1-a7"});
  ASSERT_FALSE(ends.empty());
  EXPECT_TRUE(ends.back().source_ended);
  EXPECT_FALSE(ends.back().failure);
}

TEST_F(HostTest, AOneDrainWhoseConnectNeverAnswersIsBoundedAndMarkedForImport) {
  const RecordingSource source = Source("claude", "a7");
  transport_.connect_answers = {-1};  // never answers
  ASSERT_TRUE(Host().TryAdd(source));
  ASSERT_TRUE(AdvanceUntil([&] { return transport_.connects.size() == 1; }, 5));
  std::optional<Result<void>> finished;
  boost::asio::co_spawn(io_, Host().FinishAsync("s1-a7", CancelToken(), true),
                        [&](std::exception_ptr, Result<void> result) { finished = result; });
  // The connect gives up after 30 seconds, so 60 leave room for the rest of the finish.
  ASSERT_TRUE(AdvanceUntil([&] { return finished.has_value(); }, 60));
  EXPECT_TRUE(
      Logged("Final drain of s1-a7 failed, marking it for import: The connect of s1-a7 did not answer within 30 s"));
  // Only the fixed prefix is looked for in the marker; the cause is checked through the log line
  // above.
  EXPECT_NE(SpoolMarker("s1").find("final drain did not complete: "), std::string::npos);
  ASSERT_FALSE(ends.empty());
  EXPECT_TRUE(ends.back().source_ended);
}

}  // namespace
}  // namespace drav
