/*
 * Checks how the end of a Copilot CLI run is recognised from its transcript. One part reads a
 * whole file, for the ids of its runs or for whether its last non-blank line is a shutdown. The
 * other carries a mark from pass to pass: a fresh shutdown at the end of the lines sets it, later
 * activity clears it, and it counts as settled after 30 seconds. Times are built from one fixed
 * instant, so no test depends on the clock.
 */
#include "transcripts/copilot/copilot_shutdown.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/round_trip_time.h"
#include "tests/support/scratch_dir_test.h"
#include "transcripts/copilot/copilot_run_boundary.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using TimePoint = CopilotShutdown::TimePoint;

// A whole number of hours, so times derived from it by minutes and seconds come through formatting
// and parsing unchanged.
const TimePoint kShutdownNow = TimePoint(std::chrono::hours(24 * 365 * 56));

std::string ShutdownAt(TimePoint at) {
  return R"({"type":"session.shutdown","id":"e","timestamp":")" + FormatRoundTripUtc(at) + R"("})";
}

class CopilotShutdownTest : public testing_support::ScratchDirTest {
 protected:
  // Each call overwrites the same file, so a result must be read before the next transcript is
  // written. The stream closes on return, which means the caller sees the complete text.
  fs::path Transcript(const std::vector<std::string>& lines) const {
    const fs::path path = root_ / "events.jsonl";
    std::ofstream out(path);
    for (const std::string& line : lines) out << line << "\n";
    return path;
  }
};

TEST_F(CopilotShutdownTest, RunBoundaryListsEveryRunAndTheLatest) {
  // The tool line and the broken last line both contain "session.start" as text, but neither is a
  // run: the type member decides, not a search for the word.
  const fs::path path = Transcript({R"({"type":"session.start","id":"a"})", R"({"type":"user.message","id":"u"})",
                                    R"({"type":"session.start","id":"b"})",
                                    R"({"type":"tool","id":"t","data":{"note":"session.start"}})",
                                    R"({"type":"session.resume","id":"c"})", "not json \"session.start\"", ""});
  const std::optional<CopilotRunBoundary> boundary = CopilotRunBoundary::Read(path.string());
  ASSERT_TRUE(boundary);
  EXPECT_EQ(boundary->ids, (std::set<std::string, std::less<>>{"a", "b", "c"}));
  EXPECT_EQ(boundary->latest_id, "c");

  // A missing file or an empty path gives no boundary, while a readable file without runs gives a
  // boundary with no ids. Callers can tell the two apart.
  EXPECT_EQ(CopilotRunBoundary::Read((root_ / "none.jsonl").string()), std::nullopt);
  EXPECT_EQ(CopilotRunBoundary::Read(""), std::nullopt);
  const std::optional<CopilotRunBoundary> empty =
      CopilotRunBoundary::Read(Transcript({R"({"type":"user.message","id":"u"})"}).string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ids.empty());
  EXPECT_EQ(empty->latest_id, std::nullopt);
  // The type must be the run's, and the id a string.
  EXPECT_EQ(CopilotRunBoundary::RunIdOf(R"({"type":"session.start","id":7})"), std::nullopt);
  EXPECT_EQ(CopilotRunBoundary::RunIdOf(R"({"type":"x","id":"session.start"})"), std::nullopt);
}

// Each case is one pass: the mark left by the pass before, the lines read now, and the mark that
// should result.
TEST_F(CopilotShutdownTest, TheMarkFollowsTheLastLineOfEachPass) {
  const TimePoint since = kShutdownNow - std::chrono::minutes(5);
  const TimePoint earlier = kShutdownNow - std::chrono::seconds(10);
  struct Case {
    std::string name;
    std::optional<TimePoint> mark;
    std::vector<std::string> lines;
    std::optional<TimePoint> expected;
  };
  // A new mark holds the time of the pass, not that of the shutdown line: a line stamped one
  // second ago still yields kShutdownNow. An existing mark keeps its earlier value when the pass
  // ends on a shutdown, so the settling time is not started again. A shutdown stamped exactly at
  // `since` counts, and one a second older does not.
  for (const Case& c : std::vector<Case>{
           {"a fresh shutdown sets it", std::nullopt, {"{}", ShutdownAt(kShutdownNow - std::chrono::seconds(1))},
            kShutdownNow},
           {"a later pass ending on one keeps it", earlier, {ShutdownAt(kShutdownNow)}, earlier},
           {"blank lines keep it", earlier, {"", "  \t"}, earlier},
           {"nothing read keeps it", earlier, {}, earlier},
           {"another event clears it", earlier, {ShutdownAt(kShutdownNow), R"({"type":"user.message"})"},
            std::nullopt},
           {"a shutdown before the recording connected", std::nullopt,
            {ShutdownAt(since - std::chrono::seconds(1))}, std::nullopt},
           {"a shutdown without a timestamp", std::nullopt, {R"({"type":"session.shutdown"})"}, std::nullopt},
           {"a timestamp without offset is UTC", std::nullopt,
            {R"({"type":"session.shutdown","timestamp":")" + FormatRoundTripUtc(since).substr(0, 27) + R"("})"},
            kShutdownNow},
           {"text that only names it", std::nullopt, {R"({"type":"x","note":"session.shutdown"})"}, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CopilotShutdown::CopilotShutdownAfter(c.mark, c.lines, kShutdownNow, since), c.expected);
  }
  // The limit is inclusive: 30 seconds after the mark is settled, 29 is not. Without a mark
  // nothing can settle.
  EXPECT_TRUE(CopilotShutdown::CopilotShutdownSettled(earlier, earlier + std::chrono::seconds(30)));
  EXPECT_FALSE(CopilotShutdown::CopilotShutdownSettled(earlier, earlier + std::chrono::seconds(29)));
  EXPECT_FALSE(CopilotShutdown::CopilotShutdownSettled(std::nullopt, earlier));
}

// Tracking needs all three: the "copilot" vendor, no agent id, and a path in the CLI's
// session-state folder. Each refusal below changes just one of them.
TEST_F(CopilotShutdownTest, OnlyMainCopilotCliRecordingsAreTracked) {
  const std::string cli = "/h/.copilot/session-state/s/events.jsonl";
  EXPECT_TRUE(CopilotShutdown::TracksCopilotShutdown("copilot", std::nullopt, cli));
  EXPECT_FALSE(CopilotShutdown::TracksCopilotShutdown("copilot", std::string("agent"), cli));
  EXPECT_FALSE(CopilotShutdown::TracksCopilotShutdown("claude", std::nullopt, cli));
  EXPECT_FALSE(CopilotShutdown::TracksCopilotShutdown(
      "copilot", std::nullopt, "/h/.config/Code/User/workspaceStorage/w/GitHub.copilot-chat/transcripts/t.jsonl"));
}

TEST_F(CopilotShutdownTest, EndsOnShutdownReadsTheLastNonBlankLine) {
  // The empty line and the one of spaces after the shutdown are skipped, whereas a real event
  // after it means the run went on. A missing file is not an ended run.
  EXPECT_TRUE(CopilotShutdown::EndsOnShutdown(
      Transcript({R"({"type":"session.start","id":"a"})", ShutdownAt(kShutdownNow), "", "  "}).string()));
  EXPECT_FALSE(CopilotShutdown::EndsOnShutdown(
      Transcript({ShutdownAt(kShutdownNow), R"({"type":"user.message"})"}).string()));
  EXPECT_FALSE(CopilotShutdown::EndsOnShutdown((root_ / "none").string()));
}

}  // namespace
}  // namespace drav
