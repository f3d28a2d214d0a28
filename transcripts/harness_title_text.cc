#include "transcripts/harness_title_text.h"

#include "core/base/unicode_space.h"
#include "core/base/utf8.h"

namespace drav {

std::optional<std::string> HarnessTitleText::Normalize(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  constexpr size_t kMaxUnits = 200;
  std::string out;
  size_t units = 0;
  bool last_separator = true;  // separators at the start add nothing
  const auto* p = reinterpret_cast<const unsigned char*>(text->data());
  const auto* const end = p + text->size();
  while (p < end && units < kMaxUnits) {
    const size_t length = json::Utf8SequenceLength(p, end);
    const size_t step = length == 0 ? 1 : length;
    const uint32_t cp = length == 0 ? 0xFFFD : json::DecodeUtf8(p, length);
    const bool separator = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || IsWhiteSpaceCodePoint(cp);
    if (separator) {
      if (!last_separator) {
        out.push_back(' ');
        ++units;
      }
    } else {
      const size_t width = cp >= 0x10000 ? 2 : 1;
      // A pair that would end past the limit is left out whole.
      if (units + width > kMaxUnits) break;
      out.append(reinterpret_cast<const char*>(p), step);
      units += width;
    }
    last_separator = separator;
    p += step;
  }
  const std::string_view trimmed = TrimWhiteSpace(out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace drav
