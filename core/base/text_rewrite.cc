#include "core/base/text_rewrite.h"

#include "core/base/unicode_space.h"
#include "core/base/utf8.h"

namespace drav {

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, start)) {
    out.append(text.substr(start, found - start));
    out.append(to);
    start = found + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string CollapseWhiteSpace(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  bool pending_space = false;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    size_t length = json::Utf8SequenceLength(p, end);
    const bool space = length != 0 && IsWhiteSpaceCodePoint(json::DecodeUtf8(p, length));
    if (length == 0) length = 1;  // a malformed byte is kept as text
    if (space) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(reinterpret_cast<const char*>(p), length);
    }
    p += length;
  }
  return out;
}

}  // namespace drav
