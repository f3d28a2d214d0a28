// The Claude Code consent-dialog detector over terminal output as Claude
// Code draws it: phrases in any ASCII case, colour sequences inside them,
// dialogs drawn over several chunks, the table's order, the sticky verdict
// and the bound of the text it remembers.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/permissions/consent_dialog_detector.h"

#include "core/base/ascii_text.h"
#include "core/base/text_pattern.h"
#include "core/base/utf16_length.h"
#include "core/base/utf8.h"
#include "core/json/string_scan.h"
#include "daemon/runtimes/daemon_text_patterns.h"
#include "tests/support/wide_scan_widths.h"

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

// Escape sequences of every kind: whole, cut off at the end, malformed,
// nested, and runs of them that share one look-ahead.
std::vector<std::string> EscapePieces() {
  return {"\x1b[1m", "\x1b[38;5;214m",  "\x1b[?25l", "\x1b[2J",          "\x1b[12;40H",
          "\x1b[",   "\x1b[3",          "\x1b[1;2~", "\x1b]0;title\x07", "\x1b]8;;http://x\x1b\\",
          "\x1b]",   "\x1b]0;a\nb\x07", "\x1b(B",    "\x1b)0",           "\x1b(Z",
          "\x1b=",   "\x1b>",           "\x1b",      "\x1b\x1b[0m",      "\x07"};
}

// What the detector removes is what the pattern `AnsiRegex` removes, on
// sequences of every kind, whole, cut off at the end, malformed and
// nested, and on runs of them that share one look-ahead.
TEST(ConsentDialogDetectorTest, EscapesAreRemovedAsThePatternRemovesThem) {
  std::vector<std::string> pieces = EscapePieces();
  for (const char* text : {"\r\n", "\n", "plain ", "\u276f 1. ", "é", "\x1b]2;\x1b[1m\x07"}) pieces.emplace_back(text);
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

// The detector's rule written out plainly: each chunk repaired, stripped
// and folded on its own, the text kept to its last kMaxBufferUnits units, and
// every phrase looked for in all of what is kept.
class PlainDetector {
 public:
  std::optional<std::string> Observe(std::string_view chunk) {
    if (verdict_) return verdict_;
    text_ += ToLowerAscii(ConsentDialogDetector::StripEscapes(json::ToValidUtf8(chunk)));
    // No more bytes than units: a text this short is within the bound.
    if (text_.size() > ConsentDialogDetector::kMaxBufferUnits) {
      text_ = std::string(Utf16Suffix(text_, ConsentDialogDetector::kMaxBufferUnits));
    }
    for (const ConsentDialogDetector::Signature& signature : ConsentDialogDetector::Signatures()) {
      if (std::all_of(signature.markers.begin(), signature.markers.end(),
                      [&](const std::string& marker) { return text_.find(marker) != std::string::npos; })) {
        verdict_ = signature.message;
        break;
      }
    }
    return verdict_;
  }

 private:
  std::string text_;
  std::optional<std::string> verdict_;
};

// Random terminal output made of the dialogs' phrases in any case, whole or
// with a sequence inside, their near misses, escape sequences of every kind
// (some cut off), text outside ASCII and bytes that are no UTF-8. With
// `spanning` one dialog's phrases appear only once, the first and the last
// as far apart as the bound allows (give or take a unit), with text between
// in characters of one, two and four bytes and of two units.
std::string RandomOutput(std::mt19937& random, bool spanning) {
  const std::vector<ConsentDialogDetector::Signature>& signatures = ConsentDialogDetector::Signatures();
  std::vector<std::string> escapes = EscapePieces();
  for (const char* escape : {"\x1b]2;\x1b[1m\x07", "\x1b]0;\u2733 Claude\x07"}) escapes.emplace_back(escape);
  const std::vector<std::string> others = {"\u00e9", "\u276f ",  "\u2500\u2500", "\U0001F600", "\u2733", "\xff",
                                           "\x80",   "\xe2\x94", "\xf0\x9f",     "\xc3",       "\r\n",   " ",
                                           "ok ",    "do ",      "by ",          "1.",         "2. ",    "yes",
                                           "dodo ",  "1. 1. ",   "BY",           "Do"};
  const auto pick = [&](size_t size) { return std::uniform_int_distribution<size_t>(0, size - 1)(random); };
  const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  const auto recase = [&](std::string text) {
    const size_t how = pick(3);  // as it is, in capitals, or mixed
    for (char& c : text) {
      if (IsAsciiLetter(c) && (how == 1 || (how == 2 && chance(0.5)))) c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
  };
  // Most outputs show one dialog's phrases (and a few of the other's).
  const size_t shown = pick(signatures.size());
  const auto any_marker = [&] {
    const std::vector<std::string>& markers = signatures[chance(0.8) ? shown : pick(signatures.size())].markers;
    return recase(markers[pick(markers.size())]);
  };
  const auto segments = [&](size_t count, bool phrases) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      const size_t kind = pick(12);
      if (kind < 3 && phrases) {
        out += any_marker();
      } else if (kind < 5 && phrases) {
        // A phrase with a sequence, or something else, somewhere inside.
        std::string text = any_marker();
        const std::string inside = chance(0.7) ? escapes[pick(escapes.size())] : others[pick(others.size())];
        out += text.insert(1 + pick(text.size() - 1), inside);
      } else if (kind < 7) {
        // A near miss: one byte changed, or one missing.
        std::string text = any_marker();
        const size_t at = pick(text.size());
        if (chance(0.5)) {
          text[at] = static_cast<char>('a' + pick(26));
        } else {
          text.erase(at, 1);
        }
        out += text;
      } else if (kind < 9) {
        out += escapes[pick(escapes.size())];
      } else {
        out += others[pick(others.size())];
      }
    }
    return out;
  };
  if (!spanning) return segments(5 + pick(40), true);
  std::vector<std::string> phrases;
  for (const std::string& phrase : signatures[shown].markers) phrases.push_back(recase(phrase));
  std::shuffle(phrases.begin(), phrases.end(), random);
  std::string later;  // the phrases after the first, with nothing between
  for (size_t i = 1; i < phrases.size(); ++i) later += phrases[i];
  // The bound holds at the end of the chunk that completes the dialog: what
  // follows the last phrase in it counts too.
  const std::string after = chance(0.5) ? segments(1 + pick(10), false) : "";
  const size_t slack = Utf16Length(ConsentDialogDetector::StripEscapes(json::ToValidUtf8(after)));
  const size_t units = ConsentDialogDetector::kMaxBufferUnits + pick(3) - 1 - slack - phrases[0].size() - later.size();
  const std::vector<std::string> fillers = {"x", "\u00e9", "\u2500", "\U0001F600"};
  const std::string& filler = fillers[pick(fillers.size())];
  std::string between;
  for (size_t filled = 0; filled < units;) {
    const std::string& next = filled + 2 <= units ? filler : fillers[0];
    between += next;
    filled += Utf16Length(next);
  }
  // A line end keeps a sequence the text before cuts off from taking in the
  // first phrase.
  return segments(pick(10), false) + "\r\n" + phrases[0] + between + later + after;
}

// The detector against the plain rule on random output cut into random
// chunks, from single bytes to a few kilobytes: the same verdict after every
// chunk.
class ConsentDialogDetectorWidthTest : public testing_support::WideScanWidthTest {};

INSTANTIATE_TEST_SUITE_P(Widths, ConsentDialogDetectorWidthTest, testing_support::kScanWidths,
                         testing_support::WideScanWidthName);

TEST_P(ConsentDialogDetectorWidthTest, AgreesWithThePlainRuleOnRandomOutputInRandomChunks) {
  std::mt19937 random(20270101);
  size_t verdicts = 0;
  size_t spanning_verdicts = 0;
  size_t dropped = 0;  // outputs with all of a dialog's phrases whose verdict never came
  for (int round = 0; round < 800; ++round) {
    const bool spanning = round % 5 == 0;
    const std::string output = RandomOutput(random, spanning);
    const size_t largest = std::vector<size_t>{4, 40, 400, 3000}[static_cast<size_t>(round) % 4];
    std::uniform_int_distribution<size_t> size(spanning ? 300 : 0, spanning ? 3000 : largest);
    ConsentDialogDetector detector;
    PlainDetector plain;
    std::optional<std::string> verdict;
    size_t at = 0;
    for (size_t n = 0; at < output.size(); ++n) {
      const std::string_view chunk = std::string_view(output).substr(at, size(random));
      at += chunk.size();
      verdict = detector.Observe(chunk);
      const std::optional<std::string> expected = plain.Observe(chunk);
      ASSERT_EQ(verdict, expected) << "round " << round << ", chunk " << n << ", up to byte " << at;
    }
    if (verdict) ++(spanning ? spanning_verdicts : verdicts);
    if (!verdict && PlainDetector().Observe(output)) ++dropped;
  }
  // The outputs reach both verdicts and none, phrases that are cut apart
  // and ones just too far back.
  EXPECT_GT(verdicts, 200u);
  EXPECT_LT(verdicts, 550u);
  EXPECT_GT(spanning_verdicts, 15u);
  EXPECT_LT(spanning_verdicts, 145u);
  EXPECT_GT(dropped, 40u);
}

}  // namespace
}  // namespace drav
