#include "recording/redaction/patterns/yaml_labeled_patterns.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>

#include "recording/redaction/patterns/secret_words.h"

namespace drav {
namespace {

bool IsYamlValueUnit(char16_t c) { return c != u'"' && c != u'\\' && !IsSpace16(c); }
bool IsKeyRestUnit(char16_t c) { return c == u'.' || c == u'-' || IsWord16(c); }

// Blanks (at least one) and then a value of at least `min_value` units from
// `at` (quoted, if `quoted`, with that many inside its quotes); fills the
// match from `begin` on.
bool BlanksAndValue(Text16 text, size_t begin, size_t at, size_t min_value, bool quoted, PatternMatch& match) {
  const size_t value = SkipWhile(text, at, IsBlank16);
  if (value == at) return false;
  size_t value_end = quoted ? QuotedValueEnd(text, value, min_value, AnyUnit16) : Text16::npos;
  if (value_end == Text16::npos) value_end = SkipWhile(text, value, IsYamlValueUnit);
  if (value_end - value < min_value || NamesReferenceAt(text, value)) return false;
  match.begin = begin;
  match.end = value_end;
  match.groups[1] = {begin, value};
  match.groups[2] = {value, value_end};
  return true;
}

// Whether [from, to) ends with one of the forms a secret word ends in
// (its last part, plural or not), ignoring case: a word can end at `to`
// only then.
bool EndsWithWordForm(Text16 text, size_t from, size_t to) {
  auto ends_with = [&](std::string_view form) {
    return to - from >= form.size() && FoldEqualsAt(text, to - form.size(), form);
  };
  const char16_t last = text[to - 1];
  switch (last < 0x80 ? (last | 0x20) : 0) {
    case 't':
      return ends_with("secret");
    case 'n':
      return ends_with("token");
    case 'd':
      return ends_with("password") || ends_with("passwd") || ends_with("pwd");
    case 'y':
      return ends_with("key");
    case 'l':
      return ends_with("credential");
    case 's':
      return ends_with("secrets") || ends_with("tokens") || ends_with("passwords") || ends_with("keys") ||
             ends_with("credentials");
    default:
      return false;
  }
}

// A unit's letter (0 for "a" to 25 for "z"), ignoring case, or 31 for a
// unit that is none.
inline uint32_t FoldedLetter(char16_t c) {
  const uint32_t letter = (static_cast<uint32_t>(c) | 0x20u) - 'a';
  return letter < 26 ? letter : 31;
}

// For each last letter of a word form, the letters that can stand before
// it: "et" of secret, "en" of token, "rd" and "wd" of password, passwd and
// pwd, "ey" of key, "al" of credential, and before a plural "s" the "t",
// "n", "d", "y" and "l" those end in. No unit but a letter has any.
constexpr std::array<uint32_t, 32> kWordFormEndings = [] {
  std::array<uint32_t, 32> endings{};
  for (const std::string_view pair : {"et", "en", "rd", "wd", "ey", "al", "ts", "ns", "ds", "ys", "ls"}) {
    endings[static_cast<size_t>(pair[1] - 'a')] |= uint32_t{1} << (pair[0] - 'a');
  }
  return endings;
}();

// 1 where `pos` (at least 2) is a blank whose two units before it can end a
// word form, which EndsWithWordForm needs; else 0.
inline uint32_t WordFormBlankAt(Text16 text, size_t pos) {
  const char16_t c = text[pos];
  const uint32_t blank = static_cast<uint32_t>(c == u' ') | static_cast<uint32_t>(c == u'\t');
  return blank & (kWordFormEndings[FoldedLetter(text[pos - 1])] >> FoldedLetter(text[pos - 2]));
}

#if defined(__SSE2__)
// The lanes of `units` equal to one of `letters`.
inline __m128i EqualsAnyOf(__m128i units, std::string_view letters) {
  __m128i equal = _mm_setzero_si128();
  for (const char letter : letters) equal = _mm_or_si128(equal, _mm_cmpeq_epi16(units, _mm_set1_epi16(letter)));
  return equal;
}
#endif

// The first such blank at or after `from`, or the text's size. Eight units
// at a time are asked whether a blank follows a last letter and a letter
// before it that some word form ends in, with no branch per unit, so that
// neither prose's many word ends nor a long stretch without blanks costs a
// mispredicted branch each; only the few blocks that hold one are asked
// unit by unit.
size_t NextWordFormBlank(Text16 text, size_t from) {
  size_t pos = from;
#if defined(__SSE2__)
  const __m128i case_bit = _mm_set1_epi16(0x20);
  auto load = [&](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at)); };
  for (; pos + 8 <= text.size(); pos += 8) {
    const __m128i units = load(pos);
    const __m128i blank =
        _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16(' ')), _mm_cmpeq_epi16(units, _mm_set1_epi16('\t')));
    const __m128i last = EqualsAnyOf(_mm_or_si128(load(pos - 1), case_bit), "tndyls");
    const __m128i before = EqualsAnyOf(_mm_or_si128(load(pos - 2), case_bit), "erwatndyl");
    if (_mm_movemask_epi8(_mm_and_si128(blank, _mm_and_si128(last, before))) == 0) continue;
    for (size_t i = 0; i < 8; ++i) {
      if (WordFormBlankAt(text, pos + i) != 0) return pos + i;
    }
  }
#endif
  for (; pos < text.size(); ++pos) {
    if (WordFormBlankAt(text, pos) != 0) return pos;
  }
  return text.size();
}

}  // namespace

// The longest secret word form is "client_secrets" (14 units).
constexpr size_t kLongestWord = 14;

bool YamlStyleSecretRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  // A match is a secret word, the rest of the key, blanks, a colon, blanks
  // and a value. The runs of key units and blanks before two colons never
  // overlap, so the colons, taken in order, give the matches in order of
  // their start: for each colon whose tail fits, the leftmost word in its
  // run is the match.
  for (size_t colon = start; colon < text.size(); ++colon) {
    colon = FindAscii(text, u':', colon);
    if (colon == Text16::npos) return false;
    deadline.Check();
    if (!BlanksAndValue(text, 0, colon + 1, 8, true, match)) continue;
    size_t key_end = colon;
    while (key_end > start && IsBlank16(text[key_end - 1])) --key_end;
    size_t run = key_end;
    while (run > start && IsKeyRestUnit(text[run - 1])) --run;
    for (size_t pos = run; pos + 3 <= key_end; ++pos) {
      if (ForEachSecretWord(text.substr(0, key_end), pos, WordSeparators::kHyphenUnderscoreDot,
                            [](size_t) { return true; })) {
        match.begin = pos;
        match.groups[1].begin = pos;
        return true;
      }
    }
  }
  return false;
}

bool LabeledSecretRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  // A match is a word standing alone, blanks and a value: each blank that
  // follows a word form is where a word may end, and words before two such
  // blanks never overlap, so they are taken in order. No form is shorter
  // than three units.
  for (size_t blank = start + 3; blank < text.size(); ++blank) {
    blank = NextWordFormBlank(text, blank);
    if (blank >= text.size()) return false;
    if (!EndsWithWordForm(text, start, blank)) continue;
    deadline.Check();
    if (!BlanksAndValue(text, 0, blank, 16, false, match)) continue;
    const size_t first = blank - std::min(blank - start, kLongestWord);
    for (size_t pos = first; pos + 3 <= blank; ++pos) {
      if (pos > 0 && IsBoundaryWord16(text[pos - 1])) continue;
      const bool found = ForEachSecretWord(text.substr(0, blank + 1), pos, WordSeparators::kHyphenUnderscoreDot,
                                           [word_end = blank](size_t end) { return end == word_end; });
      if (found) {
        match.begin = pos;
        match.groups[1].begin = pos;
        return true;
      }
    }
  }
  return false;
}

}  // namespace drav
