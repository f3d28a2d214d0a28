#include "core/base/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace drav::json {
namespace {

// The byte-at-a-time reading the fast scans must agree with: the first
// byte that starts no well-formed sequence, and the text with each such
// byte replaced.
size_t PlainValidPrefix(std::string_view bytes) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = begin + bytes.size();
  for (const auto* p = begin; p < end;) {
    const size_t length = Utf8SequenceLength(p, end);
    if (length == 0) return static_cast<size_t>(p - begin);
    p += length;
  }
  return bytes.size();
}

std::string PlainRepair(std::string_view bytes) {
  std::string text;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    const size_t length = Utf8SequenceLength(p, end);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      ++p;
    } else {
      text.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  return text;
}

void ExpectAgrees(std::string_view bytes) {
  SCOPED_TRACE(::testing::PrintToString(std::string(bytes)));
  const size_t prefix = PlainValidPrefix(bytes);
  EXPECT_EQ(ValidUtf8Prefix(bytes), prefix);
  EXPECT_EQ(IsValidUtf8(bytes), prefix == bytes.size());
  EXPECT_EQ(ToValidUtf8(bytes), PlainRepair(bytes));
}

// Fragments that a text is made of: ASCII, every length of well-formed
// sequence (at the edges of their ranges), and bytes or sequences that are
// not well-formed (stray continuations, overlongs, surrogates, code points
// above U+10FFFF, bytes never used, sequences cut short).
const std::vector<std::string>& Fragments() {
  static const std::vector<std::string> fragments = {
      "a", "z", "\x7F", std::string(1, '\0'), "\xC2\x80", "\xDF\xBF", "\xC3\xA9", "\xE0\xA0\x80", "\xE2\x9C\x93",
      "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80",
      "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF", "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFE", "\xFF", "\xC3", "\xE2\x9C", "\xF0\x9F\x98"};
  return fragments;
}

TEST(Utf8Test, EdgeCasesAgreeWithTheBytewiseReading) {
  // Each fragment alone, at every offset of a run of ASCII long enough for
  // the 32-byte and word scans, and at the very end of the text (where a
  // sequence is cut by the end, not by a wrong byte).
  for (const std::string& fragment : Fragments()) {
    ExpectAgrees(fragment);
    for (size_t before = 0; before <= 70; ++before) {
      ExpectAgrees(std::string(before, 'x') + fragment);
      ExpectAgrees(std::string(before, 'x') + fragment + std::string(70 - before, 'y'));
    }
  }
  ExpectAgrees("");
  ExpectAgrees(std::string(1000, 'q'));
}

TEST(Utf8Test, RandomTextsAgreeWithTheBytewiseReading) {
  std::mt19937 random(20261219);
  const std::vector<std::string>& fragments = Fragments();
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int pieces = std::uniform_int_distribution<int>(0, 24)(random);
    // Mostly valid pieces, so that texts are often valid or repaired once.
    const bool valid_only = round % 3 == 0;
    for (int i = 0; i < pieces; ++i) {
      if (std::uniform_int_distribution<int>(0, 2)(random) == 0) {
        text.append(std::uniform_int_distribution<size_t>(0, 40)(random), 'a' + static_cast<char>(i % 26));
        continue;
      }
      const size_t limit = valid_only ? 15 : fragments.size();
      text += fragments[std::uniform_int_distribution<size_t>(0, limit - 1)(random)];
    }
    if (valid_only) ASSERT_TRUE(IsValidUtf8(text));
    ExpectAgrees(text);
  }
}

// Text mostly outside ASCII goes through the 32-byte validation where the
// processor has it: each fragment at every place of two of its blocks and
// their neighbours, in text of each length of sequence, and random texts
// long enough for it.
TEST(Utf8Test, TextOutsideAsciiAgreesAtEveryPlaceOfTheWideScan) {
  const std::string units[] = {"\xC3\xA9", "\xE2\x94\x80", "\xF0\x9F\x98\x80",
                               "\xE2\x9C\x93"
                               "a"};
  for (const std::string& unit : units) {
    std::string base;
    while (base.size() < 200) base += unit;
    ExpectAgrees(base);
    for (const std::string& fragment : Fragments()) {
      for (size_t at = 0; at <= 140; ++at) {
        std::string text = base;
        text.insert(at, fragment);
        ExpectAgrees(text);
        ExpectAgrees(std::string_view(text).substr(0, at + fragment.size()));
      }
    }
  }
  std::mt19937 random(20270101);
  const std::vector<std::string>& fragments = Fragments();
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const bool valid_only = round % 2 == 0;
    const size_t limit = valid_only ? 15 : fragments.size();
    while (text.size() < 300) {
      text += fragments[std::uniform_int_distribution<size_t>(4, 14)(random)];
      if (std::uniform_int_distribution<int>(0, 60)(random) == 0) {
        text += fragments[std::uniform_int_distribution<size_t>(0, limit - 1)(random)];
      }
    }
    if (valid_only) ASSERT_TRUE(IsValidUtf8(text));
    ExpectAgrees(text);
  }
}

}  // namespace
}  // namespace drav::json
