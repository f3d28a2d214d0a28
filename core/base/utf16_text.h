#pragma once

// Conversions between UTF-8 text and UTF-16 code units, for code that works
// on positions and lengths defined in UTF-16 units. A byte that starts no
// well-formed UTF-8 sequence becomes U+FFFD; an unpaired surrogate becomes
// U+FFFD on the way back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/utf8.h"

namespace drav {

// Appends the UTF-16 units of `utf8` to `out`.
inline void AppendUtf16(std::u16string& out, std::string_view utf8) {
  const size_t at = out.size();
  // UTF-16 never needs more units than UTF-8 has bytes.
  out.resize(at + utf8.size());
  char16_t* o = out.data() + at;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* const end = p + utf8.size();
  while (p < end) {
    // ASCII runs, eight bytes at a time.
    while (end - p >= 8) {
      uint64_t word;
      __builtin_memcpy(&word, p, 8);
      if (json::BytesNonAscii(word) != 0) break;
      for (int i = 0; i < 8; ++i) o[i] = p[i];
      o += 8;
      p += 8;
    }
    if (p >= end) break;
    if (*p < 0x80) {
      *o++ = *p++;
      continue;
    }
    const size_t length = json::Utf8SequenceLength(p, end);
    if (length == 0) {
      *o++ = 0xFFFD;
      ++p;
      continue;
    }
    const uint32_t cp = json::DecodeUtf8(p, length);
    p += length;
    if (cp < 0x10000) {
      *o++ = static_cast<char16_t>(cp);
    } else {
      *o++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

inline std::u16string ToUtf16(std::string_view utf8) {
  std::u16string out;
  AppendUtf16(out, utf8);
  return out;
}

// Appends the UTF-8 bytes of `utf16` to `out`.
inline void AppendUtf8(std::string& out, std::u16string_view utf16) {
  const size_t at = out.size();
  out.resize(at + utf16.size() * 3);
  char* o = out.data() + at;
  for (size_t i = 0; i < utf16.size(); ++i) {
    const char16_t unit = utf16[i];
    if (unit < 0x80) {
      *o++ = static_cast<char>(unit);
      continue;
    }
    uint32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((uint32_t{unit} - 0xD800) << 10) + (uint32_t{utf16[i + 1]} - 0xDC00);
        ++i;
      } else {
        cp = 0xFFFD;
      }
    }
    o = json::AppendUtf8(o, cp);
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

inline std::string ToUtf8(std::u16string_view utf16) {
  std::string out;
  AppendUtf8(out, utf16);
  return out;
}

}  // namespace drav
