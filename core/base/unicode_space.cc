#include "core/base/unicode_space.h"

#include <cstdint>

#include "core/base/utf8.h"

namespace drav {

bool IsWhiteSpaceCodePoint(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool IsBlankText(std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    if (*p < 0x80) {
      if (!IsWhiteSpaceCodePoint(*p)) return false;
      ++p;
      continue;
    }
    const size_t length = json::Utf8SequenceLength(p, end);
    if (length == 0 || !IsWhiteSpaceCodePoint(json::DecodeUtf8(p, length))) return false;
    p += length;
  }
  return true;
}

namespace {

// The length of the white space at the start of `utf8`.
size_t LeadingWhiteSpace(std::string_view utf8) {
  const auto* begin = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* p = begin;
  const auto* end = p + utf8.size();
  while (p < end) {
    const size_t length = *p < 0x80 ? 1 : json::Utf8SequenceLength(p, end);
    if (length == 0 || !IsWhiteSpaceCodePoint(json::DecodeUtf8(p, length))) break;
    p += length;
  }
  return static_cast<size_t>(p - begin);
}

// The length of `utf8` without the white space at its end.
size_t WithoutTrailingWhiteSpace(std::string_view utf8) {
  const auto* begin = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t end = utf8.size();
  while (end > 0) {
    size_t start = end - 1;
    // Back to the lead byte of the last sequence (at most four bytes).
    while (start > 0 && end - start < 4 && (begin[start] & 0xC0) == 0x80) --start;
    const size_t length = json::Utf8SequenceLength(begin + start, begin + end);
    if (length != end - start || !IsWhiteSpaceCodePoint(json::DecodeUtf8(begin + start, length))) break;
    end = start;
  }
  return end;
}

}  // namespace

std::string_view TrimWhiteSpaceStart(std::string_view utf8) { return utf8.substr(LeadingWhiteSpace(utf8)); }

std::string_view TrimWhiteSpaceEnd(std::string_view utf8) { return utf8.substr(0, WithoutTrailingWhiteSpace(utf8)); }

std::string_view TrimWhiteSpace(std::string_view utf8) { return TrimWhiteSpaceEnd(TrimWhiteSpaceStart(utf8)); }

}  // namespace drav
