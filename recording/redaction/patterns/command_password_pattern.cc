#include "recording/redaction/patterns/command_password_pattern.h"

#include <array>

namespace drav {
namespace {

bool IsCommandNameUnit(char16_t c) { return IsAsciiAlnum16(c) || c == u'_' || c == u'.' || c == u'-'; }
bool EndsCommandLine(char16_t c) { return c == u'\n' || c == u';' || c == u'&' || c == u'|'; }
bool IsBareCommandValueUnit(char16_t c) {
  return !IsSpace16(c) && c != u'\'' && c != u'"' && c != u';' && c != u'&' && c != u'|';
}

// The value at `at`: a quoted run that closes on its line, or bare units.
// Its end, or npos.
size_t CommandValueEnd(Text16 text, size_t at) {
  if (at >= text.size()) return Text16::npos;
  const char16_t quote = text[at];
  if (quote == u'\'' || quote == u'"') {
    for (size_t pos = at + 1; pos < text.size() && text[pos] != u'\n'; ++pos) {
      if (text[pos] == quote) return pos + 1;
    }
    return Text16::npos;
  }
  const size_t end = SkipWhile(text, at, IsBareCommandValueUnit);
  return end == at ? Text16::npos : end;
}

// The MySQL clients, in the pattern's order: "mysql" first, so that a longer
// name sharing its start is tried after it, as the alternation does.
constexpr std::array<std::string_view, 4> kMysqlClients = {"mysql", "mysqldump", "mysqladmin", "mariadb"};

bool FillCommandMatch(size_t begin, size_t value, size_t end, PatternMatch& match) {
  match.begin = begin;
  match.end = end;
  match.groups[1] = {begin, value};
  match.groups[2] = {value, end};
  return true;
}

bool IsCurlUserUnit(char16_t c) { return !IsSpace16(c) && c != u':' && c != u'\'' && c != u'"'; }

// curl's `-u` or `--user` after the blank at `blank`, blanks, an optional
// quote and the user name up to its colon: the position after the colon, or
// npos.
size_t CurlPasswordAt(Text16 text, size_t blank) {
  size_t flag_end = Text16::npos;
  if (EqualsAt(text, blank + 1, "-u")) {
    flag_end = blank + 3;
  } else if (EqualsAt(text, blank + 1, "--user")) {
    flag_end = blank + 7;
  } else {
    return Text16::npos;
  }
  size_t user = SkipWhile(text, flag_end, IsBlank16);
  if (user < text.size() && (text[user] == u'\'' || text[user] == u'"')) ++user;
  const size_t colon = SkipWhile(text, user, IsCurlUserUnit);
  if (colon >= text.size() || text[colon] != u':') return Text16::npos;
  return colon + 1;
}

bool AttemptCommandAt(Text16 text, size_t pos, MatchDeadline& deadline, PatternMatch& match) {
  if (EqualsAt(text, pos, "sshpass")) {
    const size_t blanks = pos + 7;
    const size_t flag = SkipWhile(text, blanks, IsBlank16);
    if (flag > blanks && EqualsAt(text, flag, "-p")) {
      const size_t value = SkipWhile(text, flag + 2, IsBlank16);
      const size_t end = CommandValueEnd(text, value);
      if (end != Text16::npos) return FillCommandMatch(pos, value, end, match);
    }
    return false;
  }
  if (EqualsAt(text, pos, "curl")) {
    const size_t name_end = pos + 4;
    if (name_end >= text.size() || !IsBlank16(text[name_end])) return false;
    // The shortest stretch of the command before a blank, the user flag, a
    // user name, its colon and a value.
    for (size_t blank = name_end; blank < text.size() && !EndsCommandLine(text[blank]); ++blank) {
      if (!IsBlank16(text[blank])) continue;
      deadline.Check();
      const size_t value = CurlPasswordAt(text, blank);
      if (value == Text16::npos) continue;
      const size_t end = CommandValueEnd(text, value);
      if (end != Text16::npos) return FillCommandMatch(pos, value, end, match);
    }
    return false;
  }
  for (const std::string_view client : kMysqlClients) {
    const size_t name_end = pos + client.size();
    if (!EqualsAt(text, pos, client) || name_end >= text.size() || !IsBlank16(text[name_end])) continue;
    // The shortest stretch of the command before a blank, "-p" and a value.
    for (size_t blank = name_end; blank < text.size() && !EndsCommandLine(text[blank]); ++blank) {
      if (!IsBlank16(text[blank]) || !EqualsAt(text, blank + 1, "-p")) continue;
      deadline.Check();
      const size_t end = CommandValueEnd(text, blank + 3);
      if (end != Text16::npos) return FillCommandMatch(pos, blank + 3, end, match);
    }
  }
  return false;
}

}  // namespace

bool CommandPasswordRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  constexpr size_t kShortest = 9;  // "mysql -px"
  for (size_t pos = start; pos < text.size() && text.size() - pos >= kShortest; ++pos) {
    const char16_t first = text[pos];
    if (first != u's' && first != u'm' && first != u'c') continue;
    if (pos > 0 && IsCommandNameUnit(text[pos - 1])) continue;
    if (pos > start) deadline.Check();
    if (AttemptCommandAt(text, pos, deadline, match)) return true;
  }
  return false;
}

}  // namespace drav
