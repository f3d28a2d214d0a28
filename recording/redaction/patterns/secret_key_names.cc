#include "recording/redaction/patterns/secret_key_names.h"

#include "recording/redaction/patterns/auth_header_pattern.h"
#include "recording/redaction/patterns/secret_words.h"

namespace drav {
namespace {

bool IsKeyUpperNameUnit(char16_t c) { return (c >= u'A' && c <= u'Z') || IsAsciiDigit16(c) || c == u'_'; }

// Whether a header name or "auth" ends the text (or the text but for a line
// feed that ends it) and begins at or after `start`.
bool EndsWithHeaderWord(Text16 text, size_t start) {
  auto ends_at = [&](size_t end, std::string_view word) {
    return end - start >= word.size() && FoldEqualsAt(text, end - word.size(), word);
  };
  for (const size_t end : {text.size(), text.ends_with(u'\n') ? text.size() - 1 : Text16::npos}) {
    if (end == Text16::npos || end <= start) continue;
    // Every name ends in one of these (under ignore case).
    const char16_t last = text[end - 1];
    const char16_t folded = last < 0x80 ? (last | 0x20) : 0;
    if (folded != u'n' && folded != u'e' && folded != u'y' && folded != u'h' && last != u'6') continue;
    if (ends_at(end, "auth")) return true;
    for (const std::string_view word : kSecretHeaderNames) {
      if (ends_at(end, word)) return true;
    }
    if (end - start >= 4 && EqualsAt(text, end - 4, "-256") && ends_at(end - 4, "x-hub-signature")) return true;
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

bool KeyNameLooksSecret(Text16 name, size_t start, MatchDeadline* deadline) {
  return EndsWithHeaderWord(name, start) || (start == 0 && UpperNameKey(name)) ||
         ContainsSecretWord(name, start, name.size(), WordSeparators::kHyphenUnderscoreDot, deadline);
}

}  // namespace drav
