#include "recording/redaction/patterns/aws_credentials_pattern.h"

namespace drav {
namespace {

// [A-Za-z0-9_] under ignore case: the Kelvin sign too.
bool IsNameUnit(char16_t c) { return IsAsciiAlnum16(c) || c == u'_' || c == kKelvinSign; }
bool IsValueUnit(char16_t c) { return IsAsciiAlnum16(c) || c == u'/' || c == u'+' || c == u'=' || c == kKelvinSign; }

// The name and blanks that end at the equals sign at `equals`: where the
// name begins, or npos.
size_t NameBefore(Text16 text, size_t equals) {
  size_t name_end = equals;
  while (name_end > 0 && IsBlank16(text[name_end - 1])) --name_end;
  for (const std::string_view name : {"aws_secret_access_key", "aws_session_token"}) {
    if (name_end < name.size()) continue;
    const size_t begin = name_end - name.size();
    if (!FoldEqualsAt(text, begin, name)) continue;
    if (begin > 0 && IsNameUnit(text[begin - 1])) return Text16::npos;
    return begin;
  }
  return Text16::npos;
}

}  // namespace

// From each equals sign back to a name: a name holds neither equals signs
// nor blanks, so the matches come in the order of their equals signs.
bool AwsCredentialsFileRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  constexpr size_t kShortestName = 17;  // "aws_session_token"
  for (size_t equals = start + kShortestName; equals < text.size(); ++equals) {
    equals = FindAscii(text, u'=', equals);
    if (equals == Text16::npos) return false;
    deadline.Check();
    const size_t pos = NameBefore(text, equals);
    if (pos == Text16::npos || pos < start) continue;
    const size_t value = SkipWhile(text, equals + 1, IsBlank16);
    size_t value_end = QuotedValueEnd(text, value, 16, IsValueUnit);
    if (value_end == Text16::npos) value_end = SkipWhile(text, value, IsValueUnit);
    if (value_end - value < 16) continue;
    match.begin = pos;
    match.end = value_end;
    match.groups[1] = {pos, value};
    match.groups[2] = {value, value_end};
    return true;
  }
  return false;
}

}  // namespace drav
