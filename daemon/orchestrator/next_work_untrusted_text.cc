#include "daemon/orchestrator/next_work_untrusted_text.h"

#include <cstdint>

#include "core/base/unicode_space.h"
#include "core/base/utf16_length.h"
#include "core/base/utf8.h"

namespace drav {

namespace {

bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void Append(std::string& out, uint32_t cp) {
  char bytes[4];
  char* end = json::AppendUtf8(bytes, cp);
  out.append(bytes, static_cast<size_t>(end - bytes));
}

}  // namespace

std::string NextWorkUntrustedText::Render(std::optional<std::string_view> text, std::ptrdiff_t maximum) {
  if (!text || text->empty() || maximum <= 0) return {};
  std::string out;
  out.reserve(text->size());
  bool pending_space = false;
  const auto* p = reinterpret_cast<const unsigned char*>(text->data());
  const auto* end = p + text->size();
  while (p < end) {
    size_t length = json::Utf8SequenceLength(p, end);
    uint32_t cp = 0xFFFD;
    if (length == 0) {
      length = 1;
    } else {
      cp = json::DecodeUtf8(p, length);
    }
    p += length;
    if (IsControl(cp) || IsWhiteSpaceCodePoint(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    if (cp == '<') {
      Append(out, 0x2039);
    } else if (cp == '>') {
      Append(out, 0x203A);
    } else {
      Append(out, cp);
    }
  }
  if (Utf16Length(out) > static_cast<size_t>(maximum)) {
    out.resize(Utf16Prefix(out, static_cast<size_t>(maximum)).size());
    out.resize(TrimWhiteSpaceEnd(out).size());
  }
  return out;
}

}  // namespace drav
