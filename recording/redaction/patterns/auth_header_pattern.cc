#include "recording/redaction/patterns/auth_header_pattern.h"

namespace drav {
namespace {

bool IsHeaderValueUnit(char16_t c) { return c != u'\r' && c != u'\n' && c != u'"' && c != u'\\'; }
bool IsLineBreak(char16_t c) { return c == u'\r' || c == u'\n'; }

// A set of ASCII units as a 128-bit table.
struct AsciiSet {
  uint64_t bits[2] = {0, 0};
  constexpr explicit AsciiSet(std::string_view members) {
    for (const char c : members) bits[c >> 6] |= uint64_t{1} << (c & 63);
  }
  bool Has(char16_t c) const { return c < 128 && ((bits[c >> 6] >> (c & 63)) & 1) != 0; }
};
// The first, second and third units of the names.
constexpr AsciiSet kFirst("ACDJPSXacdjpsx");
constexpr AsciiSet kSecond("-EOPRTUeoprtu");
constexpr AsciiSet kThird("ABCGHIOPRSTVXabcghioprstvx");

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

// The rest of the pattern after a header name that ends at `at`.
bool RestAt(Text16 text, size_t name_start, size_t at, MatchDeadline& deadline, PatternMatch& match) {
  const size_t colon = SkipWhile(text, OptionalQuote(text, at), IsSpace16);
  if (colon >= text.size() || text[colon] != u':') return false;
  const size_t after_colon = colon + 1;
  const size_t spaces_end = SkipWhile(text, after_colon, IsSpace16);
  const size_t quote_end = OptionalQuote(text, spaces_end);
  const size_t value = SkipWhile(text, quote_end, IsSpace16);
  const size_t value_end = SkipWhile(text, value, IsHeaderValueUnit);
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

bool AuthHeaderRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  constexpr size_t kShortest = 8;
  for (size_t pos = start; pos < text.size() && text.size() - pos >= kShortest; ++pos) {
    if (!kFirst.Has(text[pos]) || !kSecond.Has(text[pos + 1]) || !kThird.Has(text[pos + 2])) continue;
    if (pos > start) deadline.Check();
    for (const std::string_view name : kSecretHeaderNames) {
      if (!FoldEqualsAt(text, pos, name)) continue;
      const size_t end = pos + name.size();
      if (name == "x-hub-signature" && EqualsAt(text, end, "-256") && RestAt(text, pos, end + 4, deadline, match)) {
        return true;
      }
      if (RestAt(text, pos, end, deadline, match)) return true;
      deadline.Check();
    }
  }
  return false;
}

}  // namespace drav
