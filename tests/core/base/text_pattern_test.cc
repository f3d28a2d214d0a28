#include "core/base/text_pattern.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace drav {
namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

Spans WholeMatches(const TextPattern& pattern, std::string_view subject) {
  Spans spans;
  for (const TextPattern::Match& match : pattern.FindAll(subject)) {
    spans.emplace_back(match.groups[0]->begin, match.groups[0]->end);
  }
  return spans;
}

// One pass over a subject takes every match, however the matches before it
// ended: at a character outside ASCII, empty, or with a look-behind that
// reads back over the previous match.
TEST(TextPatternTest, FindAllTakesEveryMatchLeftToRight) {
  const struct {
    std::string pattern;
    std::string subject;
    Spans expected;
  } cases[] = {
      {R"(\d+)", "a1b22c333", {{1, 2}, {3, 5}, {6, 9}}},
      {R"(é+)", "éaééb\u00e9", {{0, 2}, {3, 7}, {8, 10}}},
      // Empty matches step over one whole character: é is two bytes.
      {"x*", "aé", {{0, 0}, {1, 1}, {3, 3}}},
      {R"((?<=é)x)", "éxéxx", {{2, 3}, {5, 6}}},
      {R"(\b\w)", "ab çd", {{0, 1}, {3, 5}}},
      // A subject that is not UTF-8 has no match, wherever the bad byte is.
      {R"(\d)", "1 2 3 \xff", {}},
      {R"(\d)", "\xc3", {}},
      {"", "", {{0, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WholeMatches(TextPattern(c.pattern), c.subject), c.expected) << c.pattern << " on " << c.subject;
  }
}

TEST(TextPatternTest, GroupsOfEachMatchAreItsOwn) {
  const TextPattern pattern(R"((?<key>\w+)=(?<value>\d+)?)");
  const std::string subject = "a=1 b= c=33";
  const auto matches = pattern.FindAll(subject);
  ASSERT_EQ(matches.size(), 3u);
  const size_t value = pattern.GroupNumber("value");
  EXPECT_EQ(matches[0].Group(subject, value), "1");
  EXPECT_EQ(matches[1].Group(subject, value), std::nullopt);
  EXPECT_EQ(matches[1].Group(subject, pattern.GroupNumber("key")), "b");
  EXPECT_EQ(matches[2].Group(subject, value), "33");
}

TEST(TextPatternTest, FindStartsAtACharacterAndChecksTheSubject) {
  const TextPattern pattern("a");
  EXPECT_EQ(pattern.Find("éa", 2)->groups[0]->begin, 2u);
  // Inside a character, or past the end: no match.
  EXPECT_FALSE(pattern.Find("éa", 1).has_value());
  EXPECT_FALSE(pattern.Find("a", 2).has_value());
  EXPECT_FALSE(pattern.Find("a\xff", 0).has_value());
}

// A long subject with a match every few bytes, as terminal output has
// escape sequences: every one is replaced, and the text between them kept.
TEST(TextPatternTest, ReplaceMatchesOverManyMatches) {
  const TextPattern pattern(R"(\x1b\[[0-9;]*m)");
  std::string subject;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    subject += "\x1b[1;3" + std::to_string(i % 8) + "mé" + std::to_string(i);
    expected += "é" + std::to_string(i);
  }
  subject += "\x1b[0m";
  EXPECT_EQ(ReplaceMatches(pattern, subject, ""), expected);
  EXPECT_EQ(ReplaceMatches(pattern, "\x1b[0ma\x1b[0m", "<>"), "<>a<>");
  EXPECT_EQ(ReplaceMatches(pattern, "bad \xff \x1b[0m", ""), "bad \xff \x1b[0m");
}

}  // namespace
}  // namespace drav
