/*
 * Matches a text against a wildcard pattern with one loop that works on bytes or on UTF-16 units.
 * IsMatch takes the bytes directly when both sides are ASCII and converts both otherwise.
 */
#include "core/policy/glob_pattern.h"

#include <cstdint>
#include <string>

#include "core/base/utf16_text.h"
#include "core/base/utf8.h"

namespace drav {
namespace {

// One pass with backtracking to the last star: linear in the common case,
// never exponential.
template <class Char>
bool GlobMatch(std::basic_string_view<Char> pattern_view, std::basic_string_view<Char> text_view) {
  const Char* const pattern = pattern_view.data();
  const Char* const text = text_view.data();
  const size_t pattern_size = pattern_view.size();
  const size_t text_size = text_view.size();
  size_t p = 0;
  size_t t = 0;
  // `star` is the index of the last "*" seen, SIZE_MAX while there is none; `mark` is where the
  // text after that star's run begins.
  size_t star = SIZE_MAX;
  size_t mark = 0;
  while (t < text_size) {
    if (p < pattern_size && pattern[p] == Char('*')) {
      star = p++;
      mark = t;
    } else if (p < pattern_size && (pattern[p] == Char('?') || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != SIZE_MAX) {
      // On a mismatch the last star takes one more unit and the rest is tried again. "a*bc" on
      // "abbc": "c" fails at index 2, `mark` goes from 1 to 2, and "bc" then matches to the end.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern_size && pattern[p] == Char('*')) ++p;
  return p == pattern_size;
}

bool AllAscii(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Eight bytes at a time, copied because `p` may be unaligned; the loop below takes the remaining
  // ones.
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    __builtin_memcpy(&word, p, 8);
    if (json::BytesNonAscii(word) != 0) return false;
  }
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool GlobPattern::IsMatch(std::string_view pattern, std::string_view text) {
  // In ASCII a byte is a UTF-16 code unit.
  if (AllAscii(pattern) && AllAscii(text)) return GlobMatch(pattern, text);
  // Kept per thread to reuse their capacity; they must be cleared first, since AppendUtf16 adds to
  // the end.
  thread_local std::u16string pattern_units;
  thread_local std::u16string text_units;
  pattern_units.clear();
  text_units.clear();
  AppendUtf16(pattern_units, pattern);
  AppendUtf16(text_units, text);
  return GlobMatch(std::u16string_view(pattern_units), std::u16string_view(text_units));
}

}  // namespace drav
