#include "core/base/unicode_space.h"

#include <cstdint>

#include "core/base/utf8.h"

namespace drav {
namespace {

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

}  // namespace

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

}  // namespace drav
