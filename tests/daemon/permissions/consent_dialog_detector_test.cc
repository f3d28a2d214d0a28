// The Claude Code consent-dialog detector over terminal output as Claude
// Code draws it: phrases in any ASCII case, colour sequences inside them,
// dialogs drawn over several chunks, the table's order, the sticky verdict
// and the bound of the text it remembers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/permissions/consent_dialog_detector.h"

namespace drav {
namespace {

const std::string& Bypass() { return ConsentDialogDetector::Signatures()[0].message; }
const std::string& Trust() { return ConsentDialogDetector::Signatures()[1].message; }

TEST(ConsentDialogDetectorTest, RecognisesEachDialogFromItsOutput) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::optional<std::string> verdict;  // after the last chunk
  };
  const std::string bypass =
      "WARNING: Claude Code running in Bypass Permissions mode\r\n\x1b[1m❯ 1. No, exit\x1b[0m\r\n  2. Yes, I accept";
  const std::vector<Case> cases = {
      {"trust dialog in capitals", {"Do You Trust The Files In This folder?\r\n❯ 1. YES, PROCEED"}, Trust()},
      {"trust dialog over two chunks", {"Do you trust the files in this folder?\r\n", "❯ 1. Yes, proceed"}, Trust()},
      {"bypass dialog", {bypass}, Bypass()},
      {"bypass wins over trust", {"Do you trust the files in this folder?\r\n1. Yes, proceed\r\n" + bypass}, Bypass()},
      {"a colour sequence inside a phrase", {"Do you trust the \x1b[38;5;214mfiles\x1b[39m in this?\r\n1. Yes, proceed"},
       Trust()},
      {"an operating-system command inside a phrase", {"Do you trust the \x1b]0;title\x07" "files in this 1. yes, proceed"},
       Trust()},
      // The halves of a split sequence are not stripped and keep the words
      // apart.
      {"a sequence split between chunks", {"Do you trust the \x1b[38;5", ";214mfiles in this 1. Yes, proceed"},
       std::nullopt},
      {"one marker only", {"Do you trust the files in this folder?"}, std::nullopt},
      {"ordinary output", {"Welcome to Claude Code\r\n> "}, std::nullopt},
      {"invalid bytes are no failure", {std::string("\xff\xfe do you trust the files in this 1. yes, proceed")},
       Trust()},
  };
  for (const Case& c : cases) {
    ConsentDialogDetector detector;
    std::optional<std::string> verdict;
    for (const std::string& chunk : c.chunks) verdict = detector.Observe(chunk);
    EXPECT_EQ(verdict, c.verdict) << c.name;
  }
}

TEST(ConsentDialogDetectorTest, TheVerdictSticksAndOldTextIsForgotten) {
  ConsentDialogDetector decided;
  ASSERT_EQ(decided.Observe("do you trust the files in this 1. yes, proceed"), Trust());
  EXPECT_EQ(decided.Observe(""), Trust());
  EXPECT_EQ(decided.Observe("2. yes, i accept 1. no, exit bypass permissions mode"), Trust());

  // A phrase more than 16,384 units back no longer counts; one just inside
  // the bound does (the filler is counted in UTF-16 units: "é" is one).
  const std::string first = "do you trust the files in this ";
  const std::string second = "1. yes, proceed";
  for (const auto& [filler_units, expected] :
       std::vector<std::pair<size_t, std::optional<std::string>>>{
           {ConsentDialogDetector::kMaxBufferUnits - first.size() - second.size(), Trust()},
           {ConsentDialogDetector::kMaxBufferUnits - first.size() - second.size() + 1, std::nullopt}}) {
    ConsentDialogDetector detector;
    EXPECT_EQ(detector.Observe(first), std::nullopt);
    std::string filler;
    for (size_t i = 0; i < filler_units; ++i) filler += "é";
    EXPECT_EQ(detector.Observe(filler), std::nullopt);
    EXPECT_EQ(detector.Observe(second), expected) << filler_units;
  }
}

}  // namespace
}  // namespace drav
