#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/base/cpu_features.h"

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

// Standard padded base64 without white space or anything else: the form a
// record that promises base64 must hold. False otherwise.
inline bool DecodeBase64Strict(std::string_view text, std::vector<uint8_t>& out) {
  if (text.size() % 4 != 0 || text.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  return DecodeBase64(text, out);
}

#if defined(__x86_64__)
// Twenty-four bytes to thirty-two characters per step, while sixteen bytes
// can be loaded at the step's twelfth: each 128-bit half spreads its twelve
// bytes to four per group, cuts the group's four six-bit digits out with two
// multiplies, and turns each digit into its character by adding the offset
// of its range (A-Z, a-z, 0-9, "+", "/"). Answers how many bytes it took, a
// multiple of 24.
__attribute__((target("avx2"))) inline size_t EncodeBase64Wide(const uint8_t* data, size_t size, char*& out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 28 <= size; i += 24) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 12));
    const __m256i in = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
    // Per group [b a c b] as two 16-bit words: the first and third digits
    // come down by a high multiply, the second and fourth go up by a low one.
    const __m256i first_third =
        _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i second_fourth =
        _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i digits = _mm256_or_si256(first_third, second_fourth);
    // The range of each digit: 13 below 26, 0 for 26-51, 1-12 from 52.
    __m256i range = _mm256_subs_epu8(digits, _mm256_set1_epi8(51));
    range =
        _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), digits), _mm256_set1_epi8(13)));
    const __m256i text = _mm256_add_epi8(digits, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    out += 32;
  }
  return i;
}
#endif

// Writes the standard padded base64 of `size` bytes at `out`, which has room
// for (size + 2) / 3 * 4 characters; answers the end of what it wrote.
inline char* EncodeBase64To(const uint8_t* data, size_t size, char* out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The two characters of every 12 bits, so that three bytes take two
  // look-ups instead of four.
  static constexpr std::array<char, 8192> kPairs = [] {
    std::array<char, 8192> pairs{};
    for (size_t bits = 0; bits < 4096; ++bits) {
      pairs[2 * bits] = kAlphabet[bits >> 6];
      pairs[2 * bits + 1] = kAlphabet[bits & 63];
    }
    return pairs;
  }();
  size_t i = 0;
#if defined(__x86_64__)
  if (size >= 28 && HasWideScan()) i = EncodeBase64Wide(data, size, out);
#endif
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (v & 4095)], 2);
    out += 4;
  }
  if (i < size) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < size) v |= uint32_t{data[i + 1]} << 8;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  return out;
}

inline std::string EncodeBase64(std::string_view bytes) {
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  EncodeBase64To(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text.data());
  return text;
}

}  // namespace drav
