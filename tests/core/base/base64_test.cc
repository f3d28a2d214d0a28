#include "core/base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drav {
namespace {

// Base64 worked out six bits at a time, with its padding.
std::string BitByBit(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  const size_t bits = bytes.size() * 8;
  for (size_t at = 0; at < bits; at += 6) {
    int digit = 0;
    for (size_t bit = at; bit < at + 6; ++bit) {
      const int value = bit < bits ? (static_cast<unsigned char>(bytes[bit / 8]) >> (7 - bit % 8)) & 1 : 0;
      digit = digit * 2 + value;
    }
    text += kAlphabet[digit];
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// Three bytes are encoded two characters per look-up: every byte value at
// each place of a group, and every length up to a few groups with either
// padding, agree with the six-bits-at-a-time reading and decode back.
TEST(Base64Test, EncodingAgreesWithTheBitwiseReadingAndDecodesBack) {
  std::vector<std::string> inputs;
  for (int value = 0; value < 256; ++value) {
    for (size_t place = 0; place < 3; ++place) {
      std::string bytes = "\x5a\xa5\x0f";
      bytes[place] = static_cast<char>(value);
      inputs.push_back(bytes);
    }
  }
  // The wide encoder takes 24 bytes a step while 28 remain: every byte
  // value at every place of its first two steps, and every length across
  // its hand-over to the three-byte loop.
  for (int value = 0; value < 256; ++value) {
    for (size_t place = 0; place < 52; ++place) {
      std::string bytes(56, '\x3c');
      for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 53 + 7);
      bytes[place] = static_cast<char>(value);
      inputs.push_back(bytes);
    }
  }
  std::string grown;
  for (int length = 0; length <= 130; ++length) {
    inputs.push_back(grown);
    grown += static_cast<char>(length * 37 + 11);
  }
  for (const std::string& bytes : inputs) {
    const std::string text = EncodeBase64(bytes);
    ASSERT_EQ(text, BitByBit(bytes)) << bytes.size() << " bytes";
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(DecodeBase64Strict(text, decoded)) << text;
    ASSERT_EQ(std::string(decoded.begin(), decoded.end()), bytes);
  }
}

}  // namespace
}  // namespace drav
