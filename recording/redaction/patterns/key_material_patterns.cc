#include "recording/redaction/patterns/key_material_patterns.h"

#include <array>

namespace drav {
namespace {

bool IsUpperOrSpace(char16_t c) { return (c >= u'A' && c <= u'Z') || IsSpace16(c); }
bool IsUpperOrDigit(char16_t c) { return (c >= u'A' && c <= u'Z') || IsAsciiDigit16(c); }
bool IsTokenUnit(char16_t c) { return IsAsciiAlnum16(c) || c == u'-' || c == u'_'; }
bool IsPathTokenUnit(char16_t c) { return IsTokenUnit(c) || c == u'/'; }

// `marker` ("-----BEGIN" or "-----END") at `pos`, the longest run of
// capitals and white space, which must end with "PRIVATE KEY", then five
// hyphens. Returns the end of the hyphens, or npos.
size_t KeyLineAt(Text16 text, size_t pos, std::string_view marker) {
  if (!EqualsAt(text, pos, marker)) return Text16::npos;
  const size_t words = pos + marker.size();
  const size_t run = SkipWhile(text, words, IsUpperOrSpace);
  constexpr std::string_view kKey = "PRIVATE KEY";
  if (run - words < kKey.size() || !EqualsAt(text, run - kKey.size(), kKey) || !EqualsAt(text, run, "-----")) {
    return Text16::npos;
  }
  return run + 5;
}

}  // namespace

bool PemBlockRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  constexpr size_t kShortest = 50;
  for (size_t pos = start; pos < text.size() && text.size() - pos >= kShortest; ++pos) {
    const size_t begin = text.find(u"-----BEGIN", pos);
    if (begin == Text16::npos || text.size() - begin < kShortest) return false;
    pos = begin;
    deadline.Check();
    const size_t body = KeyLineAt(text, begin, "-----BEGIN");
    if (body == Text16::npos) continue;
    // The body, as short as possible: the first END line that fits within
    // kMaxBody units ends the match.
    for (size_t end_line = body; end_line <= body + kMaxBody; ++end_line) {
      end_line = text.find(u"-----END", end_line);
      if (end_line == Text16::npos || end_line > body + kMaxBody) break;
      deadline.Check();
      const size_t end = KeyLineAt(text, end_line, "-----END");
      if (end != Text16::npos) {
        match.begin = begin;
        match.end = end;
        return true;
      }
    }
  }
  return false;
}

bool AwsUniqueIdRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  static constexpr std::array<std::u16string_view, 12> kPrefixes = {
      u"AKIA", u"ASIA", u"AROA", u"AIDA", u"AIPA", u"AGPA", u"ANPA", u"ANVA", u"ASCA", u"APKA", u"ABIA", u"ACCA"};
  constexpr size_t kShortest = 20;
  for (size_t pos = start; pos < text.size() && text.size() - pos >= kShortest; ++pos) {
    if (text[pos] != u'A' || text[pos + 3] != u'A') continue;
    const char16_t third = text[pos + 2];
    if (third != u'C' && third != u'D' && third != u'I' && third != u'K' && third != u'O' && third != u'P' &&
        third != u'V') {
      continue;
    }
    if (pos > start) deadline.Check();
    const Text16 prefix = text.substr(pos, 4);
    bool known = false;
    for (const auto candidate : kPrefixes) known = known || prefix == candidate;
    if (!known) continue;
    const size_t run_start = pos + 4;
    size_t run_end = run_start;
    while (run_end < text.size() && run_end - run_start < 128 && IsUpperOrDigit(text[run_end])) ++run_end;
    if (run_end - run_start < 16) continue;
    if (run_end < text.size() && IsUpperOrDigit(text[run_end])) continue;  // more than 128
    match.begin = pos;
    match.end = run_end;
    return true;
  }
  return false;
}

bool VendorTokenRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  constexpr size_t kShortest = 13;
  constexpr std::u16string_view kSlackHook = u"hooks.slack.com/services/";
  if (start >= text.size() || text.size() - start < kShortest) return false;
  const Text16 rest = text.substr(start);
  for (const auto prefix : kPrefixes) {
    if (!rest.starts_with(prefix)) continue;
    if ((prefix == u"sk-" || prefix == u"AIza") && start > 0 && IsAsciiAlnum16(text[start - 1])) {
      deadline.Check();
      continue;
    }
    // "sk-" with or without its optional word ends at the same place.
    const size_t from = start + prefix.size();
    const size_t run = (prefix == kSlackHook ? SkipWhile(text, from, IsPathTokenUnit) : SkipWhile(text, from, IsTokenUnit)) - from;
    if (run >= 10) {
      match.begin = start;
      match.end = from + run;
      return true;
    }
    deadline.Check();
  }
  return false;
}

bool ConnectionStringPwdRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  constexpr size_t kShortest = 5;
  auto is_value = [](char16_t c) { return c != u';' && c != u'"' && c != u'\\'; };
  for (size_t pos = start; pos < text.size() && text.size() - pos >= kShortest; ++pos) {
    if (pos > start) deadline.Check();
    size_t key_end = Text16::npos;
    for (const std::string_view key : {"password", "pwd", "accountkey", "sharedaccesskey"}) {
      if (FoldEqualsAt(text, pos, key)) {
        key_end = pos + key.size();
        break;
      }
    }
    if (key_end == Text16::npos) continue;
    const size_t equals = SkipWhile(text, key_end, IsSpace16);
    if (equals >= text.size() || text[equals] != u'=') continue;
    size_t value = SkipWhile(text, equals + 1, IsSpace16);
    size_t value_end = SkipWhile(text, value, is_value);
    if (value_end == value) {
      // An empty value takes the last white space unit before it.
      if (value == equals + 1) continue;
      --value;
    }
    if (value_end < text.size() && text[value_end] == u';') {
      match.groups[3] = {value_end, value_end + 1};
      match.end = value_end + 1;
    } else if (value_end == text.size()) {
      match.groups[3] = {value_end, value_end};
      match.end = value_end;
    } else {
      continue;  // a double quote or a backslash: no shorter value ends at ";" or $
    }
    match.begin = pos;
    match.groups[1] = {pos, value};
    match.groups[2] = {value, value_end};
    return true;
  }
  return false;
}

}  // namespace drav
