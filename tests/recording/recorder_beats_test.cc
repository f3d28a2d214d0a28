/*
 * Checks the recorder's small helpers on a hand-moved clock and in-memory sinks: limiting the rate
 * of beats, logging only once, cancelling from the event loop, and building a recording's key and
 * text. The beat and log doubles merely count or collect what gets through.
 */
#include "recording/recorder_beats.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "recording/recorded_source.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

struct CountedBeats : RecorderBeat {
  void Beat() override { ++count; }
  int count = 0;
};

struct CollectedLines : RecorderLog {
  void Write(std::string_view line) override { written.emplace_back(line); }
  std::vector<std::string> written;
};

// Construction starts the first interval, so ticks at 0ms and 999ms are dropped and the one at
// 1000ms passes. Its immediate repeat is dropped, and the tick 1500ms later passes.
TEST(ThrottledBeatTest, PassesAtMostOneBeatASecondStartingASecondAfterConstruction) {
  testing_support::ManualClock clock;
  CountedBeats beats;
  ThrottledBeat beat(beats, clock);
  beat.Tick();
  clock.Advance(999ms);
  beat.Tick();
  EXPECT_EQ(beats.count, 0);
  clock.Advance(1ms);
  beat.Tick();
  beat.Tick();
  EXPECT_EQ(beats.count, 1);
  clock.Advance(1500ms);
  beat.Tick();
  EXPECT_EQ(beats.count, 2);
}

TEST(OnceLogTest, WritesOnlyTheFirstMessage) {
  CollectedLines lines;
  OnceLog once(lines);
  once.Write("first");
  once.Write("second");
  once.Write("third");
  EXPECT_EQ(lines.written, std::vector<std::string>{"first"});
}

TEST(CancelOffThreadTest, CallbacksRunLaterOnTheLoopAndTheirFailureIsDropped) {
  boost::asio::io_context io;
  CancelSource source;
  std::vector<std::string> order;
  // The returned registration is kept in a variable so that the callback stays registered until
  // the loop runs.
  auto first = source.Token().OnCancel([&] {
    order.push_back("callback");
    throw std::runtime_error("callback failed");
  });
  CancelOffThread(source, io.get_executor());
  order.push_back("returned");
  // Cancellation is only queued at this point. It happens inside run, and the callback's exception
  // must not escape from there.
  EXPECT_FALSE(source.IsCancelled());
  io.run();
  EXPECT_TRUE(source.IsCancelled());
  EXPECT_EQ(order, (std::vector<std::string>{"returned", "callback"}));
}

TEST(RecordingSourceTest, KeyEqualityAndText) {
  const RecordingSource main{"s1", std::nullopt, "/t.jsonl", "claude", "/w"};
  RecordingSource sub = main;
  sub.agent_id = "a7";
  RecordingSource empty_agent = main;
  empty_agent.agent_id = "";
  EXPECT_EQ(main.Key(), "s1");
  EXPECT_EQ(sub.Key(), "s1-a7");
  // An empty agent id still adds the dash, so its key differs from that of a recording without an
  // agent.
  EXPECT_EQ(empty_agent.Key(), "s1-");

  RecordingSource elsewhere = main;
  elsewhere.cwd = "/other";
  EXPECT_NE(main, elsewhere);
  EXPECT_EQ(main.Key(), elsewhere.Key());
  EXPECT_EQ(main.ToString(),
            "RecordingSource { SessionId = s1, AgentId = , TranscriptPath = /t.jsonl, Vendor = claude, Cwd = /w, Key = s1 }");

  RecordedSource recorded;
  // This id must not reach the recording, whose agent id is taken from subagent_id.
  recorded.agent_id = "hosted";
  recorded.session_id = "s1";
  recorded.subagent_id = "a7";
  recorded.transcript_path = "/t.jsonl";
  recorded.vendor = "claude";
  EXPECT_EQ(recorded.Recording(), (RecordingSource{"s1", "a7", "/t.jsonl", "claude", ""}));
}

}  // namespace
}  // namespace drav
