#include "core/base/unicode_normalization.h"

#include <utf8proc.h>

#include <cstdlib>

namespace drav {
namespace {

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string UnicodeNormalization::ToNfc(std::string_view text) {
  if (IsAscii(text)) return std::string(text);
  utf8proc_uint8_t* out = nullptr;
  // Not NULLTERM: an embedded NUL is an ordinary character here.
  utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return std::string(text);
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
  std::free(out);
  return result;
}

bool UnicodeNormalization::IsNfc(std::string_view text) { return IsAscii(text) || ToNfc(text) == text; }

std::string ToLowerInvariant(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(text.size());
  while (remaining > 0) {
    utf8proc_int32_t code_point = 0;
    utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &code_point);
    if (used <= 0) {
      out.push_back(static_cast<char>(*bytes));
      ++bytes;
      --remaining;
      continue;
    }
    utf8proc_uint8_t encoded[4];
    utf8proc_ssize_t size = utf8proc_encode_char(utf8proc_tolower(code_point), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(size));
    bytes += used;
    remaining -= used;
  }
  return out;
}

size_t GraphemeCount(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t remaining = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_int32_t state = 0;
  utf8proc_int32_t previous = -1;
  size_t count = 0;
  while (remaining > 0) {
    utf8proc_int32_t code_point = 0;
    utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &code_point);
    if (used <= 0) {
      // An invalid byte stands alone.
      ++count;
      previous = -1;
      state = 0;
      ++bytes;
      --remaining;
      continue;
    }
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, code_point, &state)) ++count;
    previous = code_point;
    bytes += used;
    remaining -= used;
  }
  return count;
}

}  // namespace drav
