/*
 * Replays numbered transcript files through recording consumers and checks which lines reach them,
 * when reading stops and what is logged. The fixture writes the file, a recorder turns each
 * delivered line back into its number, and a collecting log keeps the warnings, so a test compares
 * plain integers and strings. Consumers point back into their recorder, which must therefore
 * outlive the replay. An ordinary end leaves the log empty, while a failed replay adds one
 * warning.
 */
#include "recording/transcript_replay.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "recording/recorder_beats.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::RunAwaitable;

struct ReplayWarnings : RecorderLog {
  void Write(std::string_view line) override { written.emplace_back(line); }
  std::vector<std::string> written;
};

// Records the numbers (the lines' own text) it was called with.
struct ReplayRecorder {
  std::vector<int> seen;
  // Blank lines are recorded as -1, so the default has to be a different negative number, or a
  // blank line would end the replay.
  int stop_at = -100;  // never a line
  TranscriptReplayConsumer Consumer(bool window_only) {
    // The lambda captures the recorder's address, so the recorder must not be moved or destroyed
    // while a consumer made here is in use.
    return {window_only, [this](std::string_view line) {
              // The digit test keeps std::stoi from throwing on empty or blank text. Parsing stops
              // at the first non-digit, so "2\r" would still give 2.
              const int n = (!line.empty() && line[0] >= '0' && line[0] <= '9') ? std::stoi(std::string(line)) : -1;
              seen.push_back(n);
              return n == stop_at;
            }};
  }
};

class TranscriptReplayTest : public testing_support::ScratchDirTest {
 protected:
  std::string Numbered(int count) {
    const std::string path = (root_ / "t.jsonl").string();
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < count; ++i) out << i << "\n";
    return path;
  }
  ReplayWarnings warnings_;
};

TEST_F(TranscriptReplayTest, WindowOnlyConsumerSeesTheLast512Lines) {
  const std::string path = Numbered(1200);
  ReplayRecorder window, whole;
  const std::vector<TranscriptReplayConsumer> consumers{window.Consumer(true), whole.Consumer(false)};
  RunAwaitable(TranscriptReplay::ReplayAsync(path, 1000, consumers, {}, warnings_));
  // The window counts back from the limit of 1000, not from the file's 1200 lines: 1000 - 512 =
  // 488 is the first line seen and 999 the last.
  ASSERT_EQ(window.seen.size(), 512u);
  EXPECT_EQ(window.seen.front(), 488);
  EXPECT_EQ(window.seen.back(), 999);
  ASSERT_EQ(whole.seen.size(), 1000u);
  EXPECT_EQ(whole.seen.front(), 0);
  EXPECT_EQ(whole.seen.back(), 999);
  EXPECT_TRUE(warnings_.written.empty());
}

TEST_F(TranscriptReplayTest, AConsumerThatIsDoneIsNotCalledAgainAndReadingStops) {
  const std::string path = Numbered(100);
  ReplayRecorder only;
  only.stop_at = 5;
  const std::vector<TranscriptReplayConsumer> consumers{only.Consumer(false)};
  int ticks = 0;
  struct CountingBeat : RecorderBeat {
    int& ticks;
    explicit CountingBeat(int& t) : ticks(t) {}
    void Beat() override { ++ticks; }
  } counting(ticks);
  // Every tick passes: the clock moves a second before each line.
  struct AdvancingClock : testing_support::ManualClock {
    Clock::SteadyTime SteadyNow() const override {
      // SteadyNow is const, hence the cast. It is well defined because the clock object itself is
      // not const.
      const_cast<AdvancingClock*>(this)->Advance(std::chrono::seconds(1));
      return ManualClock::SteadyNow();
    }
  } advancing;
  ThrottledBeat every_line(counting, advancing);
  RunAwaitable(TranscriptReplay::ReplayAsync(path, 100, consumers, {}, warnings_, &every_line));
  EXPECT_EQ(only.seen, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ticks, 6);
}

TEST_F(TranscriptReplayTest, BlankLinesArePassedAndCountTowardTheWindow) {
  const std::string path = (root_ / "t.jsonl").string();
  // The temporary stream closes at the end of this statement, before the replay reads. The final
  // "4" has no newline and must still be delivered.
  std::ofstream(path, std::ios::binary) << "0\n\n2\r\n   \n4";
  ReplayRecorder whole;
  RunAwaitable(TranscriptReplay::ReplayAsync(path, 10, {whole.Consumer(false)}, {}, warnings_));
  EXPECT_EQ(whole.seen, (std::vector<int>{0, -1, 2, -1, 4}));  // blank lines read as -1
  EXPECT_TRUE(warnings_.written.empty());
}

TEST_F(TranscriptReplayTest, NothingHappensWithoutLinesConsumersOrTime) {
  const std::string missing = (root_ / "missing.jsonl").string();
  ReplayRecorder r;
  CancelSource cancelled;
  cancelled.Cancel();
  RunAwaitable(TranscriptReplay::ReplayAsync(missing, 0, {r.Consumer(false)}, {}, warnings_));
  RunAwaitable(TranscriptReplay::ReplayAsync(missing, 10, {}, {}, warnings_));
  RunAwaitable(TranscriptReplay::ReplayAsync(missing, 10, {r.Consumer(false)}, cancelled.Token(), warnings_));
  EXPECT_TRUE(r.seen.empty());
  // Opening the missing file would log a warning, as the next test shows, so an empty log proves
  // that each call returned before trying.
  EXPECT_TRUE(warnings_.written.empty());
}

TEST_F(TranscriptReplayTest, FailuresEndWithOneWarningAndKeepWhatWasRebuilt) {
  ReplayRecorder r;
  RunAwaitable(TranscriptReplay::ReplayAsync((root_ / "missing.jsonl").string(), 3, {r.Consumer(false)}, {},
                                             warnings_));
  ASSERT_EQ(warnings_.written.size(), 1u);
  // Only the prefix is compared, since the rest of the message is the failure's own text.
  EXPECT_EQ(warnings_.written[0].rfind("Transcript replay before the resume cursor skipped: ", 0), 0u);

  warnings_.written.clear();
  const std::string path = Numbered(10);
  std::vector<int> seen;
  TranscriptReplayConsumer throwing{false, [&](std::string_view line) -> bool {
                                      // Recorded before the throw, so the line that breaks the
                                      // consumer, 2, is in the expected list too.
                                      seen.push_back(std::stoi(std::string(line)));
                                      if (seen.size() == 3) throw std::runtime_error("consumer broke");
                                      return false;
                                    }};
  RunAwaitable(TranscriptReplay::ReplayAsync(path, 10, {throwing}, {}, warnings_));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(warnings_.written,
            std::vector<std::string>{"Transcript replay before the resume cursor skipped: consumer broke"});

  // Fewer lines than asked: every line, no warning.
  warnings_.written.clear();
  ReplayRecorder all;
  RunAwaitable(TranscriptReplay::ReplayAsync(path, 50, {all.Consumer(false)}, {}, warnings_));
  EXPECT_EQ(all.seen.size(), 10u);
  EXPECT_TRUE(warnings_.written.empty());
}

}  // namespace
}  // namespace drav
