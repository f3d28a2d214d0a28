/*
 * Pins how raw terminal output becomes label text. Clean strips escape sequences, stray control
 * bytes and outer white space but leaves inner blanks and line breaks alone, while
 * FirstMeaningfulLine gives a single line with its blank runs collapsed. On a missing text Clean
 * gives an empty string and FirstMeaningfulLine gives nullopt.
 */
#include "transcripts/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drav {
namespace {

TEST(TerminalTextTest, CleanRemovesSequencesControlsAndReplacementCharacters) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A sequence cut off by the end of the text takes everything after it along, while a lone escape
  // drops only itself. The length 14 is spelled out because the literal holds a NUL, at which a
  // plain conversion would stop.
  const std::vector<Case> cases = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"a\x1b]0;window title\x07z", "az"},
      {"a\x1b]8;;http://x\x1b\\link", "alink"},
      {"keep\x1b]0;cut off at the end", "keep"},
      {"keep\x1b[12;", "keep"},
      {"x\x1b[?25l\x1b[2 qy", "xy"},
      {"lone\x1b escape", "lone escape"},
      {std::string("a\tb\nc\rd\x00\x08\x0b\x0c\x0e\x1f\x7f", 14), "a\tb\nc\rd"},
      {"bad \xEF\xBF\xBD\xEF\xBF\xBD bytes \xff", "bad  bytes"},
      {"  \u3000 padded \u00a0\n", "padded"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TerminalText::Clean(c.text), c.expected) << c.text;
  EXPECT_EQ(TerminalText::Clean(std::nullopt), "");
}

// A command's whole output as one label: thousands of sequences and blank
// runs, white space at both ends.
TEST(TerminalTextTest, CleanOfALongOutputKeepsEveryRowBetweenTheTrimmedEnds) {
  std::string text = " \t\u2003\n";
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    const std::string row = "file_" + std::to_string(i) + ".txt \t  " + std::to_string(i * 7);
    text += "\x1b[32m-rw-\x1b[0m  " + row + "\x01  \n";
    expected += "-rw-  " + row + "  \n";
  }
  text += "\u3000 \r\n";
  // The last row's trailing blanks fall to the trim; those of the rows before it stay.
  expected.erase(expected.find_last_not_of(" \n") + 1);
  EXPECT_EQ(TerminalText::Clean(text), expected);
  // White space only, of any length, cleans to nothing.
  EXPECT_EQ(TerminalText::Clean(std::string(100000, ' ') + "\u00a0\t"), "");
}

TEST(TerminalTextTest, FirstMeaningfulLineSkipsLinesWithoutLettersOrDigits) {
  EXPECT_EQ(TerminalText::FirstMeaningfulLine("╭──────╮\n│  ──  │\r\n\x1b[1m  Build \t  ok \x1b[0m\r\nnext"),
            "Build ok");
  EXPECT_EQ(TerminalText::FirstMeaningfulLine("---\n  42  "), "42");
  EXPECT_EQ(TerminalText::FirstMeaningfulLine("\x1b[31m*** !!! \x1b[0m\n..."), std::nullopt);
  EXPECT_EQ(TerminalText::FirstMeaningfulLine(std::nullopt), std::nullopt);
  EXPECT_EQ(TerminalText::FirstMeaningfulLine("日本語 テキスト"), "日本語 テキスト");
}

}  // namespace
}  // namespace drav
