#include "recording/redaction/patterns/url_patterns.h"

#include <array>

namespace drav {
namespace {

constexpr std::array<std::string_view, 16> kQueryNames = {
    "access_token",    "refresh_token",  "id_token",   "client_secret", "signature", "sig",
    "x-amz-signature", "awsaccesskeyid", "api_key",    "apikey",        "api-key",   "token",
    "password",        "secret",         "auth_token", "sas",
};

bool IsQueryValueUnit(char16_t c) { return c != u'&' && c != u'"' && c != u'\\' && c != u'#' && !IsSpace16(c); }

bool IsSchemeUnit(char16_t c) { return IsAsciiAlnum16(c) || c == u'+' || c == u'.' || c == u'-' || c == kKelvinSign; }
bool IsUserUnit(char16_t c) {
  return c != u'"' && c != u'#' && c != u'/' && c != u':' && c != u'?' && c != u'@' && c != u'\\' && !IsSpace16(c);
}
bool IsFirstRunUnit(char16_t c) {
  return c != u'"' && c != u'#' && c != u'/' && c != u'?' && c != u'@' && c != u'\\' && !IsSpace16(c);
}
bool IsLookAheadUnit(char16_t c) {
  if (IsAsciiAlnum16(c) || c == kKelvinSign) return true;
  switch (c) {
    case u'-':
    case u'.':
    case u'_':
    case u'~':
    case u'%':
    case u'!':
    case u'$':
    case u'&':
    case u'\'':
    case u'(':
    case u')':
    case u'*':
    case u'+':
    case u':':
      return true;
    default:
      return false;
  }
}
bool IsSegmentUnit(char16_t c) { return c == u'=' || IsLookAheadUnit(c); }

// The length of a separator ("@" or the escape \u0040, u in either case) at `at`, or 0.
size_t SeparatorAt(Text16 text, size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == u'@') return 1;
  if (text[at] == u'\\' && at + 1 < text.size() && (text[at + 1] == u'u' || text[at + 1] == u'U') &&
      EqualsAt(text, at + 2, "0040")) {
    return 6;
  }
  return 0;
}

// ":" then two slashes, each with an optional backslash before it; the end, or npos.
size_t SchemeSlashes(Text16 text, size_t at) {
  if (at >= text.size() || text[at] != u':') return Text16::npos;
  ++at;
  for (int i = 0; i < 2; ++i) {
    if (at < text.size() && text[at] == u'\\') ++at;
    if (at >= text.size() || text[at] != u'/') return Text16::npos;
    ++at;
  }
  return at;
}

// The password and its final separator from `from`; fills groups 2 and 3.
bool PasswordAt(Text16 text, size_t from, MatchDeadline& deadline, PatternMatch& match) {
  const size_t first_run_end = SkipWhile(text, from, IsFirstRunUnit);
  if (first_run_end == from) return false;
  size_t pos = first_run_end;
  size_t last_unit = Text16::npos;  // where the last complete unit's separator starts
  while (true) {
    const size_t separator = SeparatorAt(text, pos);
    if (separator == 0) break;
    size_t item = pos + separator;
    while (item < text.size()) {
      const char16_t c = text[item];
      if (IsSegmentUnit(c)) {
        ++item;
      } else if (c == u',' || c == u';') {
        deadline.Check();
        const size_t after = SkipWhile(text, item + 1, IsLookAheadUnit);
        if (after < text.size() && text[after] == u'=') break;
        ++item;
      } else {
        break;
      }
    }
    if (item == pos + separator) break;  // a separator with no item after it ends the chain
    last_unit = pos;
    pos = item;
  }
  size_t end;
  if (const size_t separator = SeparatorAt(text, pos); separator != 0) {
    end = pos;
  } else if (last_unit != Text16::npos) {
    deadline.Check();
    end = last_unit;
  } else {
    deadline.Check();
    return false;
  }
  const size_t separator = SeparatorAt(text, end);
  match.groups[2] = {from, end};
  match.groups[3] = {end, end + separator};
  match.end = end + separator;
  return true;
}

}  // namespace

// A name ends at its equals sign and holds none, and a name that ends
// another stands after "_" or "-" there, not after "?" or "&": so each
// equals sign ends at most one name, and the equals signs, taken in order,
// give the matches in order of their start.
bool UrlQuerySecretRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  for (size_t equals = FindAscii(text, u'=', start); equals != Text16::npos;
       equals = FindAscii(text, u'=', equals + 1)) {
    if (equals < start + 4) continue;  // "?sig"
    // Every name ends in one of these, under ignore case.
    const char16_t last = text[equals - 1];
    switch (last < 0x80 ? (last | 0x20) : 0) {
      case 'n':
      case 't':
      case 'e':
      case 'g':
      case 'd':
      case 'y':
      case 's':
        break;
      default:
        continue;
    }
    deadline.Check();
    for (const std::string_view name : kQueryNames) {
      if (equals - start < name.size() + 1) continue;
      const size_t pos = equals - name.size() - 1;
      if ((text[pos] != u'?' && text[pos] != u'&') || !FoldEqualsAt(text, pos + 1, name)) continue;
      const size_t value_end = SkipWhile(text, equals + 1, IsQueryValueUnit);
      if (value_end == equals + 1) break;
      match.begin = pos;
      match.end = value_end;
      match.groups[1] = {pos, equals + 1};
      match.groups[2] = {equals + 1, value_end};
      return true;
    }
  }
  return false;
}

// A match begins a run of scheme units that a colon and two slashes end,
// and a run holds no colon: so the colons, taken in order, give the matches
// in order of their start, each from the start of the run before it.
bool UrlUserinfoRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  for (size_t colon = FindAscii(text, u':', start); colon != Text16::npos; colon = FindAscii(text, u':', colon + 1)) {
    if (colon + 2 >= text.size() || (text[colon + 1] != u'/' && text[colon + 1] != u'\\')) continue;
    const size_t slashes = SchemeSlashes(text, colon);
    if (slashes == Text16::npos) continue;
    size_t pos = colon;
    while (pos > start && IsSchemeUnit(text[pos - 1])) --pos;
    if (pos == colon || (pos > 0 && IsSchemeUnit(text[pos - 1]))) continue;
    const char16_t c = text[pos];
    if (!IsAsciiLetter16(c) && c != kKelvinSign) continue;
    deadline.Check();
    match.begin = pos;
    // Scheme, slashes, user name and ":".
    const size_t user_end = SkipWhile(text, slashes, IsUserUnit);
    if (user_end < text.size() && text[user_end] == u':') {
      match.groups[1] = {pos, user_end + 1};
      if (PasswordAt(text, user_end + 1, deadline, match)) return true;
      deadline.Check();
    }
    // A redis or valkey scheme without a user name.
    if (!FoldEqualsAt(text, pos, "redis") && !FoldEqualsAt(text, pos, "valkey")) continue;
    match.groups[1] = {pos, slashes};
    if (PasswordAt(text, slashes, deadline, match)) return true;
  }
  return false;
}

}  // namespace drav
