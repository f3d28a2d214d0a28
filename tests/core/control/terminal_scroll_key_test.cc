#include "core/control/terminal_scroll_key.h"

#include <gtest/gtest.h>

#include <vector>

namespace drav {
namespace {

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  if (i + 1 == bytes.size()) {
    const uint32_t n = uint8_t(bytes[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

TEST(TerminalScrollKeyTest, AcceptsOnlyWheelReports) {
  struct Case {
    std::string report;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"\x1b[<65;120;40M", true},
      {"\x1b[<64;1;1M", true},
      {"\x1b[<64;500;200M", true},
      {"\x1b[<65;501;40M", false},   // column past 500
      {"\x1b[<65;120;201M", false},  // row past 200
      {"\x1b[<65;0;40M", false},
      {"\x1b[<65;0120;40M", false},  // four digits
      {"\x1b[<65;120;40m", false},   // a release
      {"\x1b[<66;120;40M", false},   // not a wheel button
      {"\x1b[<65;120;40M\x1b[2J", false},
      {"\x1b[<65;;40M", false},
      {"\x1b[M`!!", true},
      {"\x1b[Ma\xff\xff", true},
      {"\x1b[Mb!!", false},
      {"\x1b[M` !", false},
      {"\x1b[M`!!!", false},
      {"hello", false},
  };
  for (const Case& c : cases) {
    const std::string key = "Wheel:" + Base64(c.report);
    const std::optional<std::string> bytes = TerminalScrollKey::TryDecode(key);
    EXPECT_EQ(bytes.has_value(), c.accepted) << key;
    if (c.accepted && bytes) EXPECT_EQ(*bytes, c.report);
  }
}

TEST(TerminalScrollKeyTest, RefusesMalformedKeys) {
  const std::string good = Base64("\x1b[<65;120;40M");
  const std::vector<std::string> keys = {
      "wheel:" + good,                          // prefix is exact
      "Wheel:" + good.substr(1),                // broken Base64
      "Wheel:" + good + "====",
      "Wheel:" + good.substr(0, good.size() - 1) + "*",
      "Wheel:" + Base64("\x1b[<65;120;40M" + std::string(12, 'x')),  // longer than 38 characters
      "",
      "Wheel:",
  };
  for (const std::string& key : keys) EXPECT_FALSE(TerminalScrollKey::TryDecode(key).has_value()) << key;
}

}  // namespace
}  // namespace drav
