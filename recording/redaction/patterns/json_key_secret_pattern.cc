#include "recording/redaction/patterns/json_key_secret_pattern.h"

#include <algorithm>

#include "recording/redaction/patterns/secret_words.h"

namespace drav {
namespace {

bool IsQuoteOrBackslash(char16_t c) { return c == u'"' || c == u'\\'; }
bool IsJsonUpperNameUnit(char16_t c) { return (c >= u'A' && c <= u'Z') || IsAsciiDigit16(c) || c == u'_'; }

// A quote, plain or escaped (the escaped form first), at `at`: its end, or npos.
size_t QuoteAt(Text16 text, size_t at) {
  if (at < text.size() && text[at] == u'\\' && at + 1 < text.size() && text[at + 1] == u'"') return at + 2;
  if (at < text.size() && text[at] == u'"') return at + 1;
  return Text16::npos;
}

size_t NextQuoteOrBackslash(Text16 text, size_t from) {
  while (from < text.size() && !IsQuoteOrBackslash(text[from])) ++from;
  return from;
}

// Where a double-quoted value's content that begins at `value` stops. In the
// decoded text a backslash escapes the unit after it. In JSON text (the
// value opened by \") \\\" and \\\\ are an escaped quote and backslash of
// the decoded value, \\ and a unit an escaped unit, and \ and a unit other
// than a quote or backslash one JSON escape. Either way no unit the content
// takes begins a closing quote, so where it stops is final.
size_t DoubleQuotedContentEnd(Text16 text, size_t value, bool json_text) {
  size_t pos = value;
  while (pos < text.size() && text[pos] != u'"') {
    if (text[pos] != u'\\') {
      ++pos;
      continue;
    }
    if (pos + 1 >= text.size()) break;
    if (!json_text) {
      pos += 2;
      continue;
    }
    const char16_t second = text[pos + 1];
    if (second == u'"') break;
    if (second != u'\\') {
      pos += 2;
      continue;
    }
    if (pos + 2 >= text.size() || text[pos + 2] == u'"') break;
    if (text[pos + 2] != u'\\') {
      pos += 3;
      continue;
    }
    if (pos + 3 >= text.size() || !IsQuoteOrBackslash(text[pos + 3])) break;
    pos += 4;
  }
  return pos;
}

// Either key alternative: key text containing a secret word, an upper-case
// name ending in KEY, KEYS or PASS, or "auth".
bool KeyLooksSecret(Text16 text, size_t key, size_t key_end, MatchDeadline& deadline) {
  if (ContainsSecretWord(text, key, key_end, WordSeparators::kHyphenUnderscoreDot, &deadline)) return true;
  const Text16 name = text.substr(key, key_end - key);
  if (SkipWhile(text, key, IsJsonUpperNameUnit) == key_end &&
      (name.ends_with(u"KEY") || name.ends_with(u"KEYS") || name.ends_with(u"PASS"))) {
    return true;
  }
  return key_end - key == 4 && FoldEqualsAt(text, key, "auth");
}

// One attempt of the single-quoted branch (a Python dictionary) at `pos`.
bool AttemptSingleQuotedAt(Text16 text, size_t pos, MatchDeadline& deadline, PatternMatch& match) {
  const size_t key = pos + 1;
  const size_t key_end = SkipWhile(text, key, [](char16_t c) { return c != u'\'' && c != u'\\'; });
  if (key_end >= text.size() || text[key_end] != u'\'') return false;
  // The key's colon and the value's quote first: an apostrophe of prose
  // has neither after the next one, and the key's words are read only then.
  const size_t colon = SkipWhile(text, key_end + 1, IsBlank16);
  if (colon >= text.size() || text[colon] != u':') return false;
  const size_t quote = SkipWhile(text, colon + 1, IsBlank16);
  if (quote >= text.size() || text[quote] != u'\'') return false;
  if (NamesReferenceAt(text, quote + 1) || !KeyLooksSecret(text, key, key_end, deadline)) return false;
  const size_t close_end = QuotedValueEnd(text, quote, 1, AnyUnit16);
  if (close_end == Text16::npos) return false;
  match.begin = pos;
  match.end = close_end;
  match.groups[1] = {pos, quote + 1};
  match.groups[2] = {quote + 1, close_end - 1};
  match.groups[3] = {close_end - 1, close_end};
  return true;
}

// One attempt at a quote or backslash at `pos`.
bool AttemptAt(Text16 text, size_t pos, MatchDeadline& deadline, PatternMatch& match) {
  if (text[pos] == u'\'') return AttemptSingleQuotedAt(text, pos, deadline, match);
  const size_t key = QuoteAt(text, pos);
  if (key == Text16::npos) return false;
  // Either key alternative ends at the first quote or backslash: the first
  // takes key text containing a secret word, the second an upper-case name
  // ending in KEY, KEYS or PASS right before it.
  const size_t key_end = NextQuoteOrBackslash(text, key);
  const size_t key_close = QuoteAt(text, key_end);
  if (key_close == Text16::npos) return false;
  if (!KeyLooksSecret(text, key, key_end, deadline)) return false;
  const size_t colon = SkipWhile(text, key_close, IsBlank16);
  if (colon >= text.size() || text[colon] != u':') return false;
  const size_t open = SkipWhile(text, colon + 1, IsBlank16);
  const size_t value = QuoteAt(text, open);
  if (value == Text16::npos || NamesReferenceAt(text, value)) return false;
  const size_t value_end = DoubleQuotedContentEnd(text, value, text[open] == u'\\');
  if (value_end == value) return false;
  size_t close_end;
  if (const size_t quote = QuoteAt(text, value_end); quote != Text16::npos) {
    close_end = quote;
  } else if (IsEndAnchor(text, value_end)) {
    close_end = value_end;
  } else {
    return false;  // a backslash that escapes nothing the value may hold
  }
  match.begin = pos;
  match.end = close_end;
  match.groups[1] = {pos, value};
  match.groups[2] = {value, value_end};
  match.groups[3] = {value_end, close_end};
  return true;
}

}  // namespace

bool JsonKeySecretRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  constexpr size_t kShortest = 8;
  // The next double quote, backslash and single quote, each found by the
  // byte search and sought again only once passed: most texts hold none.
  constexpr char16_t kStarts[3] = {u'"', u'\\', u'\''};
  size_t next[3];
  for (int i = 0; i < 3; ++i) next[i] = FindAscii(text, kStarts[i], start);
  for (size_t pos = start; pos < text.size(); ++pos) {
    if (text.size() - pos < kShortest) return false;
    size_t nearest = Text16::npos;
    for (int i = 0; i < 3; ++i) {
      if (next[i] != Text16::npos && next[i] < pos) next[i] = FindAscii(text, kStarts[i], pos);
      nearest = std::min(nearest, next[i]);
    }
    pos = nearest == Text16::npos ? text.size() : nearest;
    if (pos >= text.size() || text.size() - pos < kShortest) return false;
    if (AttemptAt(text, pos, deadline, match)) return true;
    deadline.Check();
  }
  return false;
}

}  // namespace drav
