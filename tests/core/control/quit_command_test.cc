#include <gtest/gtest.h>

#include "core/control/input_messages.h"

namespace drav {
namespace {

TEST(QuitCommandTest, ExactlyFiveCharactersAfterUnicodeTrim) {
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  const std::string nel = "\xC2\x85";
  struct Case {
    std::string text;
    bool quit;
  };
  const Case cases[] = {
      {"/quit", true},
      {"/exit", true},
      {"/EXIT", true},
      {" \t/QuIt\r\n", true},
      {ideographic + "/exit" + nbsp, true},
      {nel + "/quit" + nel, true},
      {"", false},
      {"   ", false},
      {"quit", false},
      {"/quit now", false},
      {"/quit.", false},
      {"//quit", false},
      {"/exi t", false},
      // A byte of a longer sequence is no space: U+2085 ends in 0x85 and
      // U+00C5 in 0x85 as well; neither may be trimmed as if it were NEL.
      {"/quit\xE2\x82\x85", false},
      {"\xC3\x85/exit", false},
      // Only ASCII letters fold: the Kelvin sign is not a "k", and the
      // dotted capital I is not "i".
      {"/qu\xC4\xB0t", false},
  };
  for (const Case& c : cases) EXPECT_EQ(InputWire::IsQuitCommand(c.text), c.quit) << c.text;
}

}  // namespace
}  // namespace drav
