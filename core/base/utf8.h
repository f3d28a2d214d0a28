#pragma once

// UTF-8 helpers shared by the reader and the writer.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/base/cpu_features.h"

namespace drav::json {

// Whether `c` continues a UTF-8 sequence (10xxxxxx) rather than starting one.
inline bool IsUtf8ContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at p (no overlongs, surrogates or
// code points above U+10FFFF), or 0.
inline size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t n = end - p;
  if (c < 0x80) return 1;
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (n < 2) return 0;
  unsigned char c1 = p[1];
  if (c >= 0xE0 && c <= 0xEF) {
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 >= 0xA0) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The code point of a well-formed sequence of `length` bytes.
inline uint32_t DecodeUtf8(const unsigned char* p, size_t length) {
  switch (length) {
    case 1: return p[0];
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

// Writes the UTF-8 bytes of a code point; returns the end.
inline char* AppendUtf8(char* o, uint32_t cp) {
  if (cp < 0x80) {
    *o++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *o++ = static_cast<char>(0xC0 | (cp >> 6));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = static_cast<char>(0xE0 | (cp >> 12));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *o++ = static_cast<char>(0xF0 | (cp >> 18));
    *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return o;
}

// Word-at-a-time byte tests over eight bytes read as a little-endian word:
// each sets the high bit of the bytes that match. Only the lowest set bit is
// exact (a borrow may mark bytes above a match), which is all a scan needs:
// std::countr_zero(mask) / 8 is the index of the first byte that matches.
inline constexpr uint64_t kEveryByte = 0x0101010101010101;
inline constexpr uint64_t kHighBits = 0x8080808080808080;
inline uint64_t BytesBelow(uint64_t x, uint8_t n) { return (x - kEveryByte * n) & ~x & kHighBits; }
inline uint64_t BytesEqual(uint64_t x, uint8_t c) { return BytesBelow(x ^ (kEveryByte * c), 1); }
inline uint64_t BytesNonAscii(uint64_t x) { return x & kHighBits; }

inline void AppendUtf8(std::string& out, uint32_t cp) {
  char buf[4];
  out.append(buf, AppendUtf8(buf, cp));
}

namespace internal {
#if defined(__x86_64__)
// Where processors with AVX2 validate text outside ASCII 32 bytes at a time
// (utf8.cc): from `p`, a character's start, answers a character's start at
// or before which every byte is well formed; at most 64 bytes and the
// remainder under 32 before the first byte that is not.
const unsigned char* ValidUtf8WideEnd(const unsigned char* p, const unsigned char* end);
#endif
}  // namespace internal

// The length of the longest prefix of `bytes` that is well-formed UTF-8: the
// whole size when every byte belongs to a well-formed sequence, else the
// offset of the first byte that starts none. One pass: ASCII is passed over
// 64, then 32 bytes at a time and a word at a time; the characters outside
// it one sequence at a time, or, where the processor has AVX2 and a long
// run is left, 32 bytes at a time up to near where the text goes wrong.
inline size_t ValidUtf8Prefix(std::string_view bytes) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = begin + bytes.size();
  const auto* p = begin;
  while (true) {
    while (end - p >= 64) {
      uint64_t words[8];
      std::memcpy(words, p, sizeof words);
      if (BytesNonAscii(words[0] | words[1] | words[2] | words[3] | words[4] | words[5] | words[6] | words[7]) != 0) {
        break;
      }
      p += 64;
    }
    while (end - p >= 32) {
      uint64_t words[4];
      std::memcpy(words, p, sizeof words);
      if (BytesNonAscii(words[0] | words[1] | words[2] | words[3]) != 0) break;
      p += 32;
    }
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (const uint64_t high = BytesNonAscii(word); high != 0) {
        p += std::countr_zero(high) / 8;
        break;
      }
      p += 8;
    }
    while (p < end && *p < 0x80) ++p;
    if (p == end) return bytes.size();
#if defined(__x86_64__)
    if (end - p >= 64 && HasWideScan()) {
      // The wide scan stops within 64 bytes (and the remainder under 32)
      // before the first wrong byte: the characters from there to a block
      // past that place are looked at one at a time, which finds it.
      p = internal::ValidUtf8WideEnd(p, end);
      const auto* const until = end - p > 96 ? p + 96 : end;
      while (p < until) {
        const size_t length = Utf8SequenceLength(p, end);
        if (length == 0) return static_cast<size_t>(p - begin);
        p += length;
      }
      continue;
    }
#endif
    // A run of characters outside ASCII (text in most other scripts is
    // mostly such runs), then back to the ASCII scan.
    do {
      const size_t length = Utf8SequenceLength(p, end);
      if (length == 0) return static_cast<size_t>(p - begin);
      p += length;
    } while (p < end && *p >= 0x80);
  }
}

// True when every byte belongs to a well-formed sequence.
inline bool IsValidUtf8(std::string_view bytes) { return ValidUtf8Prefix(bytes) == bytes.size(); }

// Each byte that starts no well-formed sequence becomes U+FFFD. Well-formed
// text is copied whole; a repaired text is copied in the runs between the
// bytes replaced.
inline std::string ToValidUtf8(std::string_view bytes) {
  size_t valid = ValidUtf8Prefix(bytes);
  if (valid == bytes.size()) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() + 8);
  while (true) {
    text.append(bytes.data(), valid);
    if (valid == bytes.size()) return text;
    text.append("\xEF\xBF\xBD");
    bytes.remove_prefix(valid + 1);
    valid = ValidUtf8Prefix(bytes);
  }
}

// The code points of a text; each byte that starts no well-formed sequence
// becomes U+FFFD.
inline std::u32string ToCodePoints(std::string_view bytes) {
  std::u32string points;
  points.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      points.push_back(*p++);
      continue;
    }
    const size_t length = Utf8SequenceLength(p, end);
    if (length == 0) {
      points.push_back(0xFFFD);
      ++p;
    } else {
      points.push_back(DecodeUtf8(p, length));
      p += length;
    }
  }
  return points;
}

inline std::string FromCodePoints(std::u32string_view points) {
  std::string text;
  text.reserve(points.size());
  for (char32_t point : points) AppendUtf8(text, point);
  return text;
}

}  // namespace drav::json
