#include "recording/redaction/secret_key_name_rx.h"

#include <array>

#include "recording/redaction/patterns/auth_header_pattern.h"
#include "recording/redaction/secret_words.h"

namespace drav {
namespace {


bool IsKeyUpperNameUnit(char16_t c) { return (c >= u'A' && c <= u'Z') || IsAsciiDigit16(c) || c == u'_'; }

// The units that can begin a match in any case.
bool CanBegin(char16_t c) {
  if (IsKeyUpperNameUnit(c)) return true;
  switch (c) {
    case u'a': case u'c': case u'd': case u'j': case u'p': case u's': case u't': case u'x': return true;
    default: return false;
  }
}

bool EndWordAt(Text16 text, size_t pos) {
  // The header names and "auth"; an existence test needs no order.
  if (FoldEqualsAt(text, pos, "auth") && IsEndAnchor(text, pos + 4)) return true;
  for (const std::string_view word : kSecretHeaderNames) {
    if (!FoldEqualsAt(text, pos, word)) continue;
    const size_t end = pos + word.size();
    if (word == "x-hub-signature" && EqualsAt(text, end, "-256") && IsEndAnchor(text, end + 4)) return true;
    if (IsEndAnchor(text, end)) return true;
  }
  return false;
}

// ^[A-Z0-9_]*(?:KEYS?|PASS)$, case-sensitive.
bool UpperNameKey(Text16 text) {
  const size_t run = SkipWhile(text, 0, IsKeyUpperNameUnit);
  if (!IsEndAnchor(text, run)) return false;
  const Text16 name = text.substr(0, run);
  return name.ends_with(u"KEY") || name.ends_with(u"KEYS") || name.ends_with(u"PASS");
}

}  // namespace

bool SecretKeyNameRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  for (size_t pos = start; pos < text.size() && text.size() - pos >= 3; ++pos) {
    if (pos > start) deadline.Check();
    if (!CanBegin(text[pos])) continue;
    bool found = EndWordAt(text, pos) ||
                 ForEachSecretWord(text, pos, WordSeparators::kHyphenUnderscoreDot, [](size_t) { return true; }) ||
                 (pos == 0 && UpperNameKey(text));
    if (found) {
      match.begin = pos;
      match.end = pos;  // existence only: the extent is never used
      return true;
    }
  }
  return false;
}

}  // namespace drav
