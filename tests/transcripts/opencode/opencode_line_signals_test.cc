/*
 * Feeds single transcript lines to the shared OpenCodeLineSignals reader and checks which title
 * signal comes back. Read gets the line and two optional ids, and answers with empty LineSignals
 * unless a session_title line holds a usable title and the second id is absent.
 * OpenCodeTitleLine::CarriesTitle is checked on the same lines, because the two differ for a
 * placeholder behind leading blanks.
 */
#include "transcripts/opencode/opencode_line_signals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcripts/opencode/opencode_title_line.h"

namespace drav {
namespace {

// The title is pasted in unescaped, so a caller has to write JSON escapes itself, as the tab and
// newline case does.
std::string OpenCodeTitleJson(const std::string& title, const std::string& extra = R"(,"time":1735787045678)") {
  return R"({"type":"session_title","title":")" + title + "\"" + extra + "}";
}

TEST(OpenCodeLineSignalsTest, ATitleLineIsARenameUnlessItIsThePlaceholder) {
  struct Case {
    std::string line;
    std::optional<std::string> title;  // none: the empty signals
    bool carries_title;
  };
  // Fifty characters more than the 200 a title keeps, so the cut shows.
  const std::string long_title(250, 'x');
  const std::vector<Case> cases = {
      {OpenCodeTitleJson("Fix the flaky build"), "Fix the flaky build", true},
      {OpenCodeTitleJson("New session - 2026-01-02T10:00:00.000Z"), std::nullopt, false},
      {OpenCodeTitleJson("new session - 2026-01-02T10:00:00.000Z"), "new session - 2026-01-02T10:00:00.000Z", true},
      {OpenCodeTitleJson("New session - 26-01-02"), "New session - 26-01-02", true},
      // Arabic-Indic digits are decimal digits too.
      {OpenCodeTitleJson("New session - \u0662\u0660\u0662\u0666-01"), std::nullopt, false},
      // Normalised first: leading blanks go, and the placeholder shows.
      {OpenCodeTitleJson("  New session - 2026-01-02"), std::nullopt, true},
      {OpenCodeTitleJson("two\\t\\nlines"), "two lines", true},
      {OpenCodeTitleJson(long_title), std::string(200, 'x'), true},
      {OpenCodeTitleJson("   "), std::nullopt, false},
      {R"({"type":"user","text":"the word \"session_title\" in a message"})", std::nullopt, false},
      {R"({"type":"session_title","title":7})", std::nullopt, false},
      {R"({"type":"session_title","title":"x",)", std::nullopt, false},
      {R"(["session_title"])", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto signals = OpenCodeLineSignals::Instance().Read(c.line, std::string("ses_1"), std::nullopt);
    EXPECT_EQ(OpenCodeTitleLine::CarriesTitle(c.line), c.carries_title) << c.line;
    // Without a title the whole signal set must be empty, not just its title member.
    if (!c.title) {
      EXPECT_EQ(*signals, LineSignals{}) << c.line;
      continue;
    }
    ASSERT_TRUE(signals->title) << c.line;
    EXPECT_EQ(signals->title->kind, "rename");
    EXPECT_EQ(signals->title->title, c.title);
    EXPECT_FALSE(signals->title->legacy);
    EXPECT_FALSE(signals->uuid);
    EXPECT_FALSE(signals->ends_turn);
  }
}

TEST(OpenCodeLineSignalsTest, TheTitlesOwnTimeIsAWholeNumberOfMillisecondsInRange) {
  // A tick is 100 ns, so each millisecond adds 10'000 ticks to the Unix epoch.
  const json::DateTimeOffset at{json::DateTimeOffset::kUnixEpochTicks + 1735787045678LL * 10'000, 0};
  const std::vector<std::pair<std::string, std::optional<json::DateTimeOffset>>> cases = {
      {R"(,"time":1735787045678)", at},
      {"", std::nullopt},
      {R"(,"time":1735787045678.5)", std::nullopt},
      {R"(,"time":"1735787045678")", std::nullopt},
      {R"(,"time":253402300800000)", std::nullopt},
  };
  // A missing, fractional, quoted or out-of-range time costs only own_time; the title itself must
  // still arrive.
  for (const auto& [extra, own_time] : cases) {
    auto signals = OpenCodeLineSignals::Instance().Read(OpenCodeTitleJson("T", extra), std::nullopt, std::nullopt);
    ASSERT_TRUE(signals->title) << extra;
    EXPECT_EQ(signals->title->own_time, own_time) << extra;
  }
}

// The title is a good one; the child id in the third argument is what empties the answer.
TEST(OpenCodeLineSignalsTest, ASubagentsTranscriptNamesNoTitle) {
  EXPECT_EQ(
      OpenCodeLineSignals::Instance().Read(OpenCodeTitleJson("Real title"), std::string("ses_1"), std::string("child")),
      LineSignals::Empty());
}

}  // namespace
}  // namespace drav
