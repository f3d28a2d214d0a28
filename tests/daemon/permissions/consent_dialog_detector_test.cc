// The Claude Code consent-dialog detector over terminal output as Claude
// Code draws it: phrases in any ASCII case, colour sequences inside them,
// dialogs drawn over several chunks, the table's order, the sticky verdict
// and the bound of the text it remembers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/permissions/consent_dialog_detector.h"

#include "core/base/text_pattern.h"
#include "daemon/runtimes/daemon_text_patterns.h"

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
      {"a colour sequence inside a phrase",
       {"Do you trust the \x1b[38;5;214mfiles\x1b[39m in this?\r\n1. Yes, proceed"},
       Trust()},
      {"an operating-system command inside a phrase",
       {"Do you trust the \x1b]0;title\x07"
        "files in this 1. yes, proceed"},
       Trust()},
      // The halves of a split sequence are not stripped and keep the words
      // apart.
      {"a sequence split between chunks",
       {"Do you trust the \x1b[38;5", ";214mfiles in this 1. Yes, proceed"},
       std::nullopt},
      {"one marker only", {"Do you trust the files in this folder?"}, std::nullopt},
      {"ordinary output", {"Welcome to Claude Code\r\n> "}, std::nullopt},
      {"invalid bytes are no failure",
       {std::string("\xff\xfe do you trust the files in this 1. yes, proceed")},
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
  // the bound does (the filler is counted in UTF-16 units: "é" is one, a
  // character outside the Basic Multilingual Plane two).
  const std::string first = "do you trust the files in this ";
  const std::string second = "1. yes, proceed";
  const size_t inside = ConsentDialogDetector::kMaxBufferUnits - first.size() - second.size();
  const auto repeated = [](std::string_view text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  const std::string astral = "\U0001F600";
  for (const auto& [filler, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {repeated("é", inside), Trust()},
           {repeated("é", inside + 1), std::nullopt},
           {repeated(astral, inside / 2) + repeated("é", inside % 2), Trust()},
           {repeated(astral, inside / 2) + repeated("é", inside % 2 + 1), std::nullopt},
           {repeated(astral, inside / 2 + 1), std::nullopt}}) {
    ConsentDialogDetector detector;
    EXPECT_EQ(detector.Observe(first), std::nullopt);
    EXPECT_EQ(detector.Observe(filler), std::nullopt);
    EXPECT_EQ(detector.Observe(second), expected) << filler.size() << " filler bytes";
  }
}

// What the detector removes is what the pattern `AnsiRegex` removes, on
// sequences of every kind, whole, cut off at the end, malformed and
// nested, and on runs of them that share one look-ahead.
TEST(ConsentDialogDetectorTest, EscapesAreRemovedAsThePatternRemovesThem) {
  const std::vector<std::string> pieces = {
      "\x1b[1m",
      "\x1b[38;5;214m",
      "\x1b[?25l",
      "\x1b[2J",
      "\x1b[12;40H",
      "\x1b[",
      "\x1b[3",
      "\x1b[1;2~",
      "\x1b]0;title\x07",
      "\x1b]8;;http://x\x1b\\",
      "\x1b]",
      "\x1b]0;a\nb\x07",
      "\x1b(B",
      "\x1b)0",
      "\x1b(Z",
      "\x1b=",
      "\x1b>",
      "\x1b",
      "\x1b\x1b[0m",
      "\x07",
      "\r\n",
      "\n",
      "plain ",
      "\u276f 1. ",
      "é",
      "\x1b]2;\x1b[1m\x07",
  };
  const TextPattern& pattern = DaemonTextPatterns::AnsiRegex();
  // Every pair and triple of pieces in order, and a long mixed run.
  std::string long_run;
  for (size_t a = 0; a < pieces.size(); ++a) {
    for (size_t b = 0; b < pieces.size(); ++b) {
      const std::string pair = pieces[a] + pieces[b];
      EXPECT_EQ(ConsentDialogDetector::StripEscapes(pair), ReplaceMatches(pattern, pair, "")) << a << "," << b;
      for (size_t c = 0; c < pieces.size(); c += 5) {
        const std::string triple = pair + pieces[c];
        EXPECT_EQ(ConsentDialogDetector::StripEscapes(triple), ReplaceMatches(pattern, triple, ""))
            << a << "," << b << "," << c;
      }
      long_run += pair;
    }
  }
  EXPECT_EQ(ConsentDialogDetector::StripEscapes(long_run), ReplaceMatches(pattern, long_run, ""));
  // Each piece after every length of plain text up to a few blocks of
  // sixteen bytes and before text of its own: the text around a sequence
  // is copied in blocks, so a sequence that starts anywhere in a block,
  // or right after one, is removed all the same and no text is lost.
  for (size_t lead = 0; lead <= 40; ++lead) {
    for (size_t a = 0; a < pieces.size(); ++a) {
      const std::string text = std::string(lead, 'x') + pieces[a] + "tail text of the row" + pieces[a];
      EXPECT_EQ(ConsentDialogDetector::StripEscapes(text), ReplaceMatches(pattern, text, "")) << lead << "," << a;
    }
  }
}

// A dialog drawn as Claude Code draws it, amid colour and cursor traffic,
// arriving in the chunk sizes a live terminal delivers (390 to 1,150 bytes):
// for every place the first cut falls, the verdict comes with the chunk that
// completes the last phrase, and not before.
TEST(ConsentDialogDetectorTest, ADialogSplitOverManySmallChunksIsSeenWhenItsLastPhraseArrives) {
  std::string noise;
  for (int i = 0; i < 60; ++i) {
    noise += "\x1b[" + std::to_string(i % 40 + 1) + ";1H\x1b[2K\x1b[38;5;" + std::to_string(i % 256) +
             "m\u2502 tool output line " + std::to_string(i) + " \x1b[0m\x1b]0;claude\x07";
  }
  struct Case {
    std::string name;
    std::string dialog;
    std::vector<std::string> phrases;  // as drawn
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"bypass consent",
       "\x1b[2J\x1b[H\x1b[1;31mWARNING:\x1b[0m Claude Code running in Bypass Permissions mode\r\n" + noise +
           "\x1b[20;3H\x1b[1m\u276f 1. No, exit\x1b[0m\r\n\x1b[21;3H  2. Yes, I accept\r\n",
       {"Bypass Permissions mode", "1. No, exit", "2. Yes, I accept"},
       Bypass()},
      {"workspace trust",
       noise + "\x1b[10;2H\x1b[1mDo you trust the files in this\x1b[0m folder?\r\n" + noise +
           "\x1b[12;2H\u276f 1. Yes, proceed\r\n  2. No, exit\r\n",
       {"Do you trust the files in this", "1. Yes, proceed"},
       Trust()},
  };
  const std::vector<size_t> sizes = {390, 1150, 512, 777, 1024, 433, 960};
  for (const Case& c : cases) {
    size_t completes = 0;  // the offset of the last phrase's last byte
    for (const std::string& phrase : c.phrases) {
      const size_t at = c.dialog.rfind(phrase);
      ASSERT_NE(at, std::string::npos) << phrase;
      completes = std::max(completes, at + phrase.size() - 1);
    }
    for (size_t first = 390; first <= 1150; first += 7) {
      ConsentDialogDetector detector;
      size_t at = 0;
      size_t next_size = 0;
      std::optional<std::string> verdict;
      while (at < c.dialog.size() && !verdict) {
        const size_t size = at == 0 ? first : sizes[next_size++ % sizes.size()];
        const std::string_view chunk = std::string_view(c.dialog).substr(at, size);
        verdict = detector.Observe(chunk);
        at += chunk.size();
        if (!verdict) EXPECT_LE(at, completes) << c.name << ", first chunk " << first;
      }
      ASSERT_EQ(verdict, c.verdict) << c.name << ", first chunk " << first;
      EXPECT_GT(at, completes) << c.name << ", first chunk " << first;
    }
  }
}

}  // namespace
}  // namespace drav
