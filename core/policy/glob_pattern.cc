#include "core/policy/glob_pattern.h"

#include <string>

#include "core/base/utf16_text.h"

namespace drav {
namespace {

// One pass with backtracking to the last star: linear in the common case,
// never exponential.
template <class Char>
bool GlobMatch(std::basic_string_view<Char> pattern, std::basic_string_view<Char> text) {
  size_t p = 0;
  size_t t = 0;
  size_t star = std::basic_string_view<Char>::npos;
  size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == Char('*')) {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && (pattern[p] == Char('?') || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::basic_string_view<Char>::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == Char('*')) ++p;
  return p == pattern.size();
}

bool AllAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool GlobPattern::IsMatch(std::string_view pattern, std::string_view text) {
  // In ASCII a byte is a UTF-16 code unit.
  if (AllAscii(pattern) && AllAscii(text)) return GlobMatch(pattern, text);
  thread_local std::u16string pattern_units;
  thread_local std::u16string text_units;
  pattern_units.clear();
  text_units.clear();
  AppendUtf16(pattern_units, pattern);
  AppendUtf16(text_units, text);
  return GlobMatch(std::u16string_view(pattern_units), std::u16string_view(text_units));
}

}  // namespace drav
