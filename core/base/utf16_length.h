#pragma once

// Lengths and cuts of UTF-8 text counted in UTF-16 code units, for limits
// that are defined in those units (a character outside the Basic
// Multilingual Plane counts two). Text is assumed valid UTF-8; a stray byte
// counts as one unit.

#include <cstddef>
#include <string_view>

namespace drav {

// The UTF-16 length of `utf8`.
inline size_t Utf16Length(std::string_view utf8) {
  size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // a lead byte or ASCII starts a code point
    if (byte >= 0xF0) ++units;           // four-byte sequences are surrogate pairs
  }
  return units;
}

// The longest prefix of `utf8` of at most `max_units` UTF-16 units that ends
// on a code point boundary.
inline std::string_view Utf16Prefix(std::string_view utf8, size_t max_units) {
  size_t units = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if ((byte & 0xC0) == 0x80) continue;
    const size_t width = byte >= 0xF0 ? 2 : 1;
    if (units + width > max_units) return utf8.substr(0, i);
    units += width;
  }
  return utf8;
}

// The longest suffix of `utf8` of at most `max_units` UTF-16 units that
// starts on a code point boundary.
inline std::string_view Utf16Suffix(std::string_view utf8, size_t max_units) {
  size_t units = 0;
  size_t start = utf8.size();
  for (size_t i = utf8.size(); i-- > 0;) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if ((byte & 0xC0) == 0x80 && i > 0) continue;
    const size_t width = byte >= 0xF0 ? 2 : 1;
    if (units + width > max_units) break;
    units += width;
    start = i;
  }
  return utf8.substr(start);
}

}  // namespace drav
