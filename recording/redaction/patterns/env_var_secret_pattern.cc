/*
 * Finds the next `NAME=value` with a secret-looking name by stepping from one equals sign to the
 * next, reading the name backwards from it and the value forwards.
 */
#include "recording/redaction/patterns/env_var_secret_pattern.h"

#include "recording/redaction/patterns/secret_words.h"

namespace drav {
namespace {

// [A-Za-z_] under ignore case: the Kelvin sign too.
bool IsEnvNameUnit(char16_t c) { return IsAsciiLetter16(c) || c == u'_' || c == kKelvinSign; }
bool IsEnvUpperNameUnit(char16_t c) { return (c >= u'A' && c <= u'Z') || c == u'_'; }
bool IsEnvValueUnit(char16_t c) { return c != u'"' && c != u'\\' && !IsSpace16(c); }

// The variable name before the equals sign at `equals`: the whole run of
// name units that ends there.
bool NameLooksSecret(Text16 text, size_t equals, MatchDeadline& deadline) {
  // The run may reach back past the search's start. Digits end it: `A1_KEY=` is judged as `_KEY`,
  // and `KEY2=` has no name.
  size_t run = equals;
  while (run > 0 && IsEnvNameUnit(text[run - 1])) --run;
  if (run == equals) return false;
  deadline.Check();
  if (ContainsSecretWord(text, run, equals, WordSeparators::kUnderscore, &deadline)) return true;
  const Text16 name = text.substr(run, equals - run);
  // The short endings count only in capitals, so `DB_PASS` passes here and `monkey` does not.
  for (const char16_t c : name) {
    if (!IsEnvUpperNameUnit(c)) return false;
  }
  return name.ends_with(u"KEY") || name.ends_with(u"KEYS") || name.ends_with(u"PASS");
}

}  // namespace

bool EnvVarSecretRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  for (size_t pos = start; pos + 2 <= text.size(); ++pos) {
    pos = FindAscii(text, u'=', pos);
    if (pos == Text16::npos || pos + 2 > text.size()) return false;
    deadline.Check();
    // The second sign of `==` fails as well, with no name unit before it.
    if (text[pos + 1] == u'=' || !NameLooksSecret(text, pos, deadline) || NamesReferenceAt(text, pos + 1)) continue;
    size_t value_end = QuotedValueEnd(text, pos + 1, 1, AnyUnit16);
    if (value_end == Text16::npos && EqualsAt(text, pos + 1, "$'"))
      value_end = QuotedValueEnd(text, pos + 2, 0, AnyUnit16);
    if (value_end == Text16::npos) value_end = SkipWhile(text, pos + 1, IsEnvValueUnit);
    if (value_end == pos + 1) continue;
    // For `DB_PASSWORD=abc` the match is [11, 15) and group 1 is [12, 15).
    match.begin = pos;
    match.end = value_end;
    match.groups[1] = {pos + 1, value_end};
    return true;
  }
  return false;
}

}  // namespace drav
