#include "core/base/unicode_normalization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drav {
namespace {

std::string Utf8(const std::vector<char32_t>& code_points) {
  std::string out;
  for (char32_t c : code_points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TEST(UnicodeNormalizationTest, ComposesCanonically) {
  struct Case {
    const char* name;
    std::vector<char32_t> input;
    std::vector<char32_t> nfc;
  };
  const Case cases[] = {
      {"e + acute composes", {0x65, 0x301}, {0xE9}},
      {"precomposed stays", {0xE9}, {0xE9}},
      {"Hangul L+V", {0x1100, 0x1161}, {0xAC00}},
      {"Hangul LV+T", {0xAC00, 0x11A8}, {0xAC01}},
      {"Hangul syllable stays", {0xAC01}, {0xAC01}},
      {"exclusion not recomposed", {0x958}, {0x915, 0x93C}},
      {"singleton", {0x212B}, {0xC5}},
      {"marks in either order", {0x61, 0x323, 0x302}, {0x1EAD}},
      {"marks reordered", {0x61, 0x302, 0x323}, {0x1EAD}},
      {"reordered, nothing composes", {0x71, 0x307, 0x323}, {0x71, 0x323, 0x307}},
      {"blocked by same class", {0x61, 0x305, 0x301}, {0x61, 0x305, 0x301}},
      {"leading mark", {0x301, 0x65}, {0x301, 0x65}},
      {"astral passes through", {0x1F600, 0x41}, {0x1F600, 0x41}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = Utf8(c.input);
    std::string expected = Utf8(c.nfc);
    EXPECT_EQ(UnicodeNormalization::ToNfc(input), expected);
    EXPECT_EQ(UnicodeNormalization::IsNfc(input), input == expected);
  }
}

TEST(UnicodeNormalizationTest, AsciiAndInvalidTextPassUnchanged) {
  EXPECT_EQ(UnicodeNormalization::ToNfc("src/main.cc"), "src/main.cc");
  EXPECT_TRUE(UnicodeNormalization::IsNfc(""));
  // A lone surrogate encoded in UTF-8 form (invalid UTF-8) followed by x.
  std::string lone = "\xED\xA0\x80x";
  EXPECT_EQ(UnicodeNormalization::ToNfc(lone), lone);
}

TEST(UnicodeCaseTest, LowersBeyondAscii) {
  EXPECT_EQ(ToLowerInvariant("Org/TOOL"), "org/tool");
  EXPECT_EQ(ToLowerInvariant(Utf8({0xC9, 0x410})), Utf8({0xE9, 0x430}));
  EXPECT_EQ(ToLowerInvariant("A\xFF" "B"), "a\xFF" "b");
}

}  // namespace
}  // namespace drav
