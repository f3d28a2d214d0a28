#include "core/logging/stderr_head.h"

#include <string>

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(StderrHeadTest, NothingCapturedGivesNoText) { EXPECT_EQ(StderrHead().Text(), std::nullopt); }

TEST(StderrHeadTest, CutsALongFirstLineAndDropsLaterLines) {
  StderrHead head(4096);
  head.Capture(std::string(10000, 'e'));
  head.Capture("later");
  EXPECT_EQ(head.Text(), std::string(4095, 'e') + "\n");
}

TEST(StderrHeadTest, KeepsLinesWhileTheyFitAndNeverExceedsTheCapacity) {
  StderrHead head(12);
  head.Capture("abc");     // 4 bytes held
  head.Capture("defghi");  // 11 held: room 1 left
  head.Capture("x");       // room below 2: dropped
  EXPECT_EQ(head.Text(), "abc\ndefghi\n");

  StderrHead cut(8);
  cut.Capture("abc");
  cut.Capture("defghijk");  // room 4: 3 bytes and a line feed
  EXPECT_EQ(cut.Text(), "abc\ndef\n");
}

TEST(StderrHeadTest, ACutNeverSplitsACharacter) {
  StderrHead head(3);
  head.Capture("a\xC3\xA9z");  // room for 2 bytes would end inside "é"
  EXPECT_EQ(head.Text(), "a\n");
}

// The fill rule: lines shorter than the room left keep their line feed; the
// first that is not fills the head to exactly its capacity and ends it.
TEST(StderrHeadTest, TheFillRuleEndsAtExactlyTheCapacity) {
  StderrHead one(4096, StderrHead::Cut::kFillExactly);
  one.Capture(std::string(5000, 'e'));
  one.Capture("later");
  EXPECT_EQ(one.Text(), std::string(4096, 'e'));

  StderrHead two(4096, StderrHead::Cut::kFillExactly);
  two.Capture(std::string(10, 'a'));
  two.Capture(std::string(10, 'b'));
  EXPECT_EQ(two.Text()->size(), 22u);

  StderrHead exact(8, StderrHead::Cut::kFillExactly);
  exact.Capture("abc");
  exact.Capture("defg");  // room 4, not shorter: no line feed
  exact.Capture("h");
  EXPECT_EQ(exact.Text(), "abc\ndefg");

  StderrHead wide(2, StderrHead::Cut::kFillExactly);
  wide.Capture("a\xC3\xA9z");  // the cut backs off "é" and still ends the head
  wide.Capture("b");
  EXPECT_EQ(wide.Text(), "a");
}

}  // namespace
}  // namespace drav
