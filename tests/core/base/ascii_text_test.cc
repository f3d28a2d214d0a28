#include "core/base/ascii_text.h"

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(EscapeControlCharactersTest, EscapesWhatCouldForgeALineOrDriveATerminal) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain text é ✓", "plain text é ✓"},
      {"a\nb\r\tc", R"(a\nb\r\tc)"},
      {std::string("nul\0end", 7), R"(nul\x00end)"},
      {"\x1b[31mred\x7f", R"(\x1B[31mred\x7F)"},
      {"csi \xC2\x9B" "31m", R"(csi \u009B31m)"},  // the one-byte CSI, UTF-8 encoded
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},          // not a control
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControlCharacters(c.text), c.escaped) << c.escaped;
}

}  // namespace
}  // namespace drav
