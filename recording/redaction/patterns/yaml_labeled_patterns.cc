#include "recording/redaction/patterns/yaml_labeled_patterns.h"

#include "recording/redaction/secret_words.h"

namespace drav {
namespace {

bool IsYamlValueUnit(char16_t c) { return c != u'"' && c != u'\\' && !IsSpace16(c); }
bool IsKeyRestUnit(char16_t c) { return c == u'.' || c == u'-' || IsWord16(c); }

// Blanks (at least one) and then a value of at least `min_value` units from
// `at`; fills the match from `begin` on.
bool BlanksAndValue(Text16 text, size_t begin, size_t at, size_t min_value, PatternMatch& match) {
  const size_t value = SkipWhile(text, at, IsBlank16);
  if (value == at) return false;
  const size_t value_end = SkipWhile(text, value, IsYamlValueUnit);
  if (value_end - value < min_value) return false;
  match.begin = begin;
  match.end = value_end;
  match.groups[1] = {begin, value};
  match.groups[2] = {value, value_end};
  return true;
}

}  // namespace

bool YamlStyleSecretRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  constexpr size_t kShortest = 13;
  for (size_t pos = start; pos < text.size() && text.size() - pos >= kShortest; ++pos) {
    bool word = ForEachSecretWord(text, pos, WordSeparators::kHyphenUnderscoreDot, [](size_t) { return true; });
    if (!word) continue;
    if (pos > start) deadline.Check();
    // Every word is made of key-rest units, so whichever word matched, the
    // rest of the key ends at the same place and is never given back.
    const size_t colon = SkipWhile(text, pos, IsKeyRestUnit);
    if (colon < text.size() && text[colon] == u':' && BlanksAndValue(text, pos, colon + 1, 8, match)) return true;
  }
  return false;
}

bool LabeledSecretRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  constexpr size_t kShortest = 20;
  for (size_t pos = start; pos < text.size() && text.size() - pos >= kShortest; ++pos) {
    if (pos > 0 && IsBoundaryWord16(text[pos - 1])) continue;
    bool found = ForEachSecretWord(text, pos, WordSeparators::kHyphenUnderscoreDot, [&](size_t end) {
      deadline.Check();
      return (end == text.size() || !IsBoundaryWord16(text[end])) && BlanksAndValue(text, pos, end, 16, match);
    });
    if (found) return true;
    if (pos > start) deadline.Check();
  }
  return false;
}

}  // namespace drav
