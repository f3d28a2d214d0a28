/*
 * Checks the two halves of usage stamping. LastStamped finds the cumulative counts in the lines
 * already written, and Apply subtracts them from the current usage and puts the difference, with
 * the new totals, on one of the fresh lines. The table test chains both calls, so a wrong starting
 * point shows up as a wrong difference.
 */
#include "transcripts/mistral_vibe/mistral_vibe_usage_stamp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace drav {
namespace {

const std::string kVibeAssistant = R"({"id":"a","type":"message","role":"assistant","content":"done"})";

// Each row gives the lines on file, the new lines and the current totals; the expected lines also
// pin the member order of the stamp.
TEST(MistralVibeUsageStampTest, TheNewestAssistantMessageCarriesTheGrowthSinceTheLastStamp) {
  struct Case {
    std::string what;
    std::vector<std::string> file;  // the lines already written
    std::vector<std::string> fresh;
    MistralVibeTokenUsage usage;
    std::string model;
    std::vector<std::string> expected;
  };
  // Its cumulative part is the starting point 10, 5, 8 for the rows that use it.
  const std::string stamped_before =
      R"({"type":"message","role":"assistant","content":"x","dravUsage":{"inputTokens":10,"outputTokens":5,"cachedInputTokens":8,"cumulative":{"inputTokens":10,"outputTokens":5,"cachedInputTokens":8}}})";
  const std::string reasoning = R"({"id":"r","type":"reasoning","content":"hmm"})";
  // In the falling-cache row, 30, 5, 2 less 10, 5, 8 gives 20, 0 and -6, and the -6 becomes 0. The
  // cumulative part still stores the real total 2, so the next difference is measured from there.
  // When all totals are unchanged no stamp is added.
  const std::vector<Case> cases = {
      {"no stamp yet: the whole usage",
       {},
       {kVibeAssistant},
       {100, 20, 0},
       "devstral",
       {R"({"id":"a","type":"message","role":"assistant","content":"done","dravUsage":{"inputTokens":100,"outputTokens":20,"cachedInputTokens":0,"model":"devstral","cumulative":{"inputTokens":100,"outputTokens":20,"cachedInputTokens":0}}})"}},
      {"unchanged since the last stamp", {stamped_before}, {kVibeAssistant}, {10, 5, 8}, "m", {kVibeAssistant}},
      {"cache fell while input grew: delta floored at 0, no model",
       {stamped_before},
       {kVibeAssistant},
       {30, 5, 2},
       "",
       {R"({"id":"a","type":"message","role":"assistant","content":"done","dravUsage":{"inputTokens":20,"outputTokens":0,"cachedInputTokens":0,"cumulative":{"inputTokens":30,"outputTokens":5,"cachedInputTokens":2}}})"}},
      {"no assistant message among the new lines", {}, {reasoning}, {1, 1, 1}, "m", {reasoning}},
      {"only the later of two",
       {},
       {kVibeAssistant, R"({"type":"message","role":"assistant","content":"b"})", reasoning},
       {1, 0, 0},
       "",
       {kVibeAssistant,
        R"({"type":"message","role":"assistant","content":"b","dravUsage":{"inputTokens":1,"outputTokens":0,"cachedInputTokens":0,"cumulative":{"inputTokens":1,"outputTokens":0,"cachedInputTokens":0}}})",
        reasoning}},
      {"a legacy line has no type",
       {},
       {R"({"role":"assistant","content":"b"})"},
       {1, 0, 0},
       "",
       {R"({"role":"assistant","content":"b"})"}},
  };
  for (const Case& c : cases) {
    const MistralVibeTokenUsage last = MistralVibeUsageStamp::LastStamped(c.file);
    EXPECT_EQ(MistralVibeUsageStamp::Apply(c.fresh, last, c.usage, c.model), c.expected) << c.what;
  }
  // Without a known usage the line passes through untouched, even though a model is given.
  EXPECT_EQ(MistralVibeUsageStamp::Apply({kVibeAssistant}, {}, std::nullopt, "m"),
            std::vector<std::string>{kVibeAssistant});
}

TEST(MistralVibeUsageStampTest, TheLastRealStampInTheFileWins) {
  const std::vector<std::string> file = {
      R"({"dravUsage":{"cumulative":{"inputTokens":7,"outputTokens":1,"cachedInputTokens":0}}})",
      R"({"content":"the word dravUsage in a text"})",
      R"({"dravUsage":{"cumulative":{"inputTokens":12.5,"outputTokens":"3","cachedInputTokens":4}}})",
      R"({"dravUsage": broken)",
      R"({"dravUsage":{"cumulative":5}})",
  };
  // The third line wins as a whole: 12.5 is not an integer and "3" is a string, so both read as 0
  // and 4 is kept. Nothing is filled in from the first line, and the broken line and the bare 5
  // after it are passed over.
  EXPECT_EQ(MistralVibeUsageStamp::LastStamped(file), (MistralVibeTokenUsage{0, 0, 4}));
  EXPECT_EQ(MistralVibeUsageStamp::LastStamped({}), MistralVibeTokenUsage{});
}

}  // namespace
}  // namespace drav
