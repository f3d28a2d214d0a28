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

}  // namespace
}  // namespace drav
