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
    const size_t begin = FindAsciiWord(text, "-----BEGIN", pos);
    if (begin == Text16::npos || text.size() - begin < kShortest) return false;
    pos = begin;
    deadline.Check();
    const size_t body = KeyLineAt(text, begin, "-----BEGIN");
    if (body == Text16::npos) continue;
    // The body, as short as possible: the first END line that fits within
    // kMaxBody units ends the match.
    for (size_t end_line = body; end_line <= body + kMaxBody; ++end_line) {
      end_line = FindAsciiWord(text, "-----END", end_line);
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
  for (size_t pos = FindAscii(text, u'A', start); pos != Text16::npos && text.size() - pos >= kShortest;
       pos = FindAscii(text, u'A', pos + 1)) {
    if (text[pos + 3] != u'A') continue;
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

namespace {

// The end of `count` or more units of a class from `from`, or npos.
template <class InClass>
size_t RunOfAtLeast(Text16 text, size_t from, size_t count, InClass in_class) {
  const size_t end = SkipWhile(text, from, in_class);
  return end - from >= count ? end : Text16::npos;
}

// A dot and `count` or more token units after `at`, when `at` is not npos.
size_t DottedPartAfter(Text16 text, size_t at, std::string_view lead, size_t count) {
  if (at == Text16::npos || !EqualsAt(text, at, lead)) return Text16::npos;
  return RunOfAtLeast(text, at + lead.size(), count, IsTokenUnit);
}

// The end of the body of `body` from `from`, or npos. Every run is greedy
// and its class excludes what follows it, so the first try is the match.
size_t BodyEnd(Text16 text, size_t from, VendorTokenRx::Body body) {
  using Body = VendorTokenRx::Body;
  switch (body) {
    case Body::kToken:
      return RunOfAtLeast(text, from, 10, IsTokenUnit);
    case Body::kPath:
      return RunOfAtLeast(text, from, 10, IsPathTokenUnit);
    case Body::kAlnum20:
      return RunOfAtLeast(text, from, 20, IsAsciiAlnum16);
    case Body::kToken20:
      return RunOfAtLeast(text, from, 20, IsTokenUnit);
    case Body::kSlackApp:
      if (from + 1 >= text.size() || !IsAsciiDigit16(text[from]) || text[from + 1] != u'-') return Text16::npos;
      return RunOfAtLeast(text, from + 2, 20, [](char16_t c) { return IsAsciiAlnum16(c) || c == u'-'; });
    case Body::kJwt:
      return DottedPartAfter(text, DottedPartAfter(text, RunOfAtLeast(text, from, 8, IsTokenUnit), ".eyJ", 8), ".", 8);
    case Body::kSendGrid:
      return DottedPartAfter(text, RunOfAtLeast(text, from, 16, IsTokenUnit), ".", 16);
  }
  return Text16::npos;
}

bool Guarded(VendorTokenRx::Guard guard, char16_t before) {
  switch (guard) {
    case VendorTokenRx::Guard::kNone:
      return false;
    case VendorTokenRx::Guard::kAlnum:
      return IsAsciiAlnum16(before);
    case VendorTokenRx::Guard::kWord:
      return IsAsciiAlnum16(before) || before == u'_';
  }
  return false;
}

}  // namespace

bool VendorTokenRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  if (start >= text.size() || text.size() - start < kShortest) return false;
  const Text16 rest = text.substr(start);
  for (const Shape& shape : kShapes) {
    if (!rest.starts_with(shape.prefix)) continue;
    if (start > 0 && Guarded(shape.guard, text[start - 1])) {
      deadline.Check();
      continue;
    }
    // "sk-" with or without its optional word ends at the same place.
    const size_t end = BodyEnd(text, start + shape.prefix.size(), shape.body);
    if (end != Text16::npos) {
      match.begin = start;
      match.end = end;
      return true;
    }
    deadline.Check();
  }
  return false;
}

// A key ends right before its equals sign but for white space, and holds
// none: so the equals signs, taken in order, give the matches in order of
// their start. The keys end in different letters, so at most one ends there.
bool ConnectionStringPwdRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  auto is_value = [](char16_t c) { return c != u';' && c != u'"' && c != u'\\'; };
  for (size_t equals = FindAscii(text, u'=', start); equals != Text16::npos;
       equals = FindAscii(text, u'=', equals + 1)) {
    size_t key_end = equals;
    while (key_end > start && IsSpace16(text[key_end - 1])) --key_end;
    if (key_end <= start) continue;
    const char16_t last = text[key_end - 1];
    if (last != u'd' && last != u'D' && last != u'y' && last != u'Y') continue;
    deadline.Check();
    size_t pos = Text16::npos;
    for (const std::string_view key : {"password", "pwd", "accountkey", "sharedaccesskey"}) {
      if (key_end - start >= key.size() && FoldEqualsAt(text, key_end - key.size(), key)) {
        pos = key_end - key.size();
        break;
      }
    }
    if (pos == Text16::npos) continue;
    if (equals + 1 < text.size() && text[equals + 1] == u'=') continue;
    size_t value = SkipWhile(text, equals + 1, IsSpace16);
    if (NamesReferenceAt(text, value)) continue;
    // A quoted value that ends at ";" or $ goes whole; any other quote is
    // taken as an unquoted value would take it.
    size_t value_end = Text16::npos;
    const bool quoted = ForEachQuotedValueEnd(text, value, 1, AnyUnit16, [&](size_t end) {
      value_end = end;
      return (end < text.size() && text[end] == u';') || IsEndAnchor(text, end);
    });
    if (!quoted) value_end = SkipWhile(text, value, is_value);
    if (value_end == value) {
      // An empty value takes the last white space unit before it.
      if (value == equals + 1) continue;
      --value;
    }
    if (value_end < text.size() && text[value_end] == u';') {
      match.groups[3] = {value_end, value_end + 1};
      match.end = value_end + 1;
    } else if (IsEndAnchor(text, value_end)) {
      // An unquoted value takes a line feed, so only a quoted one stops
      // before the text's last.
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
