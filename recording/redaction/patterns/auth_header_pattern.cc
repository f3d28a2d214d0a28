#include "recording/redaction/patterns/auth_header_pattern.h"

#include <algorithm>

namespace drav {
namespace {

bool IsHeaderValueUnit(char16_t c) { return c != u'\r' && c != u'\n' && c != u'"' && c != u'\\'; }
bool IsLineBreak(char16_t c) { return c == u'\r' || c == u'\n'; }

// Where a quoted parameter's content from `at` stops, on its line: in plain
// quotes a backslash escapes the unit after it; in escaped quotes (JSON
// text) \\\" and \\\\ are an escaped quote and backslash, \\ and a unit an
// escaped unit, and \ and a unit other than a quote one JSON escape.
size_t ParameterContentEnd(Text16 text, size_t at, bool escaped) {
  auto unit = [&](size_t i) { return i < text.size() ? text[i] : u'\n'; };
  size_t pos = at;
  while (pos < text.size()) {
    const char16_t c = text[pos];
    if (c == u'"' || IsLineBreak(c)) break;
    if (c != u'\\') {
      ++pos;
      continue;
    }
    const char16_t second = unit(pos + 1);
    if (IsLineBreak(second)) break;
    if (!escaped) {
      pos += 2;
      continue;
    }
    if (second == u'"') break;
    if (second != u'\\') {
      pos += 2;
      continue;
    }
    const char16_t third = unit(pos + 2);
    if (third == u'\\' && (unit(pos + 3) == u'"' || unit(pos + 3) == u'\\')) {
      pos += 4;
    } else if (third != u'"' && third != u'\\' && !IsLineBreak(third)) {
      pos += 3;
    } else {
      break;
    }
  }
  return pos;
}

// The end of a quoted parameter at `at` (after an equals sign), or npos. A
// plain one that does not close unescaped on its line closes at its next
// quote, escaped or not.
size_t QuotedParameterEnd(Text16 text, size_t at) {
  if (EqualsAt(text, at, "\\\"")) {
    const size_t close = ParameterContentEnd(text, at + 2, true);
    return EqualsAt(text, close, "\\\"") ? close + 2 : Text16::npos;
  }
  if (at >= text.size() || text[at] != u'"') return Text16::npos;
  if (const size_t close = ParameterContentEnd(text, at + 1, false); close < text.size() && text[close] == u'"') {
    return close + 1;
  }
  const size_t close = SkipWhile(text, at + 1, [](char16_t c) { return c != u'"' && !IsLineBreak(c); });
  return close < text.size() && text[close] == u'"' ? close + 1 : Text16::npos;
}

// The header value from `at`: value units, and a quoted parameter (plain, or
// escaped as JSON text holds it) wherever an equals sign stands before it.
size_t HeaderValueEnd(Text16 text, size_t at) {
  size_t pos = at;
  while (pos < text.size()) {
    if (IsHeaderValueUnit(text[pos])) {
      ++pos;
      continue;
    }
    if (pos == 0 || text[pos - 1] != u'=') break;
    const size_t end = QuotedParameterEnd(text, pos);
    if (end == Text16::npos) break;
    pos = end;
  }
  return pos;
}

// An optional quote, plain or after one backslash; the choice is final.
size_t OptionalQuote(Text16 text, size_t at) {
  if (at < text.size() && text[at] == u'\\' && at + 1 < text.size() && text[at + 1] == u'"') return at + 2;
  if (at < text.size() && text[at] == u'"') return at + 1;
  return at;
}

// The last unit in [from, to) that is white space other than CR and LF, or npos.
size_t LastValueSpace(Text16 text, size_t from, size_t to) {
  for (size_t i = to; i > from; --i) {
    if (!IsLineBreak(text[i - 1])) return i - 1;
  }
  return Text16::npos;
}

// Whether the value from `at`, after an optional string prefix `f` and its
// quote and an optional scheme word and blanks, only names a secret kept
// elsewhere.
bool SchemeAndReferenceAt(Text16 text, size_t at) {
  size_t after_f = at;
  if (at < text.size() && FoldEquals(text[at], 'f')) {
    if (EqualsAt(text, at + 1, "\\\"")) {
      after_f = at + 3;
    } else if (at + 1 < text.size() && (text[at + 1] == u'"' || text[at + 1] == u'\'')) {
      after_f = at + 2;
    }
  }
  for (const size_t from : {at, after_f}) {
    if (NamesReferenceAt(text, from)) return true;
    const size_t letters = SkipWhile(text, from, IsAsciiLetter16);
    const size_t blanks = SkipWhile(text, letters, IsBlank16);
    if (letters > from && blanks > letters && NamesReferenceAt(text, blanks)) return true;
    if (after_f == at) break;
  }
  return false;
}

// The rest of the pattern after a header name that ends at `at`.
bool RestAt(Text16 text, size_t name_start, size_t at, MatchDeadline& deadline, PatternMatch& match) {
  const size_t colon = SkipWhile(text, OptionalQuote(text, at), IsSpace16);
  if (colon >= text.size() || text[colon] != u':') return false;
  const size_t after_colon = colon + 1;
  const size_t spaces_end = SkipWhile(text, after_colon, IsSpace16);
  const size_t quote_end = OptionalQuote(text, spaces_end);
  if (SchemeAndReferenceAt(text, spaces_end) || SchemeAndReferenceAt(text, SkipWhile(text, quote_end, IsSpace16))) {
    return false;
  }
  const size_t value = SkipWhile(text, quote_end, IsSpace16);
  const size_t value_end = HeaderValueEnd(text, value);
  size_t chosen = Text16::npos;
  size_t chosen_end = 0;
  if (value_end > value) {
    chosen = value;
    chosen_end = value_end;
  } else {
    // Give back: the white space before the value, then (past a dropped
    // quote, which cannot begin a value) the white space after the colon;
    // the last unit that is not a line break becomes a one-unit value.
    deadline.Check();
    chosen = LastValueSpace(text, quote_end, value);
    if (chosen == Text16::npos) {
      deadline.Check();
      chosen = LastValueSpace(text, after_colon, spaces_end);
    }
    if (chosen == Text16::npos) return false;
    chosen_end = chosen + 1;
  }
  match.begin = name_start;
  match.end = chosen_end;
  match.groups[1] = {name_start, chosen};
  match.groups[2] = {chosen, chosen_end};
  return true;
}

}  // namespace

// A header name ends right before the colon but for white space and one
// optional quote, and a name holds no colon: so the colons, taken in order,
// give the matches in order of their start. Names that end at the same
// place start at different places, and the longest that starts in range
// is the leftmost, which the alternation would find first.
bool AuthHeaderRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  constexpr std::string_view kHub = "x-hub-signature";
  constexpr std::string_view kHubSuffix = "-256";
  for (size_t colon = FindAscii(text, u':', start); colon != Text16::npos; colon = FindAscii(text, u':', colon + 1)) {
    size_t end = colon;
    while (end > start && IsSpace16(text[end - 1])) --end;
    if (end > start && text[end - 1] == u'"') end -= end - 1 > start && text[end - 2] == u'\\' ? 2 : 1;
    if (end <= start) continue;
    // Every name ends in one of these (under ignore case), or in "-256".
    const char16_t last = text[end - 1];
    const char16_t folded = last < 0x80 ? (last | 0x20) : 0;
    if (folded != u'n' && folded != u'e' && folded != u'y' && folded != u'h' && last != u'6') continue;
    deadline.Check();
    size_t name_start = Text16::npos;
    for (const std::string_view name : kSecretHeaderNames) {
      if (end - start < name.size() || !FoldEqualsAt(text, end - name.size(), name)) continue;
      name_start = std::min(name_start, end - name.size());
    }
    const size_t hub_length = kHub.size() + kHubSuffix.size();
    if (end - start >= hub_length && EqualsAt(text, end - kHubSuffix.size(), kHubSuffix) &&
        FoldEqualsAt(text, end - hub_length, kHub)) {
      name_start = std::min(name_start, end - hub_length);
    }
    if (name_start != Text16::npos && RestAt(text, name_start, end, deadline, match)) return true;
  }
  return false;
}

}  // namespace drav
