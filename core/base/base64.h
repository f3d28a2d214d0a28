#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace drav {

// The value of one digit of the standard base64 alphabet ("+" and "/"), or
// -1 for any other character.
constexpr int Base64DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64; white space between digits is skipped. False for
// anything else (`out` then holds a partial result).
inline bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int count = 0;
  int padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (count < 2) return false;
      ++padding;
      group <<= 6;
      ++count;
    } else {
      int v = Base64DigitValue(c);
      if (v < 0 || padding > 0) return false;
      group = (group << 6) | static_cast<uint32_t>(v);
      ++count;
    }
    if (count == 4) {
      out.push_back(static_cast<uint8_t>(group >> 16));
      if (padding < 2) out.push_back(static_cast<uint8_t>(group >> 8));
      if (padding < 1) out.push_back(static_cast<uint8_t>(group));
      if (padding > 0) count = -1;  // nothing may follow the padding
      else count = 0;
      group = 0;
    } else if (count < 0) {
      return false;
    }
  }
  return count == 0 || count == -1;
}

}  // namespace drav
