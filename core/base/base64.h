#pragma once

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

}  // namespace drav
