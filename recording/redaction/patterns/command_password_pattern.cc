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

// Blanks, an optional quote and curl's user name up to its colon from
// `from`: the position after the colon, or npos.
size_t CurlUserColonAfter(Text16 text, size_t from) {
  size_t user = SkipWhile(text, from, IsBlank16);
  if (user < text.size() && (text[user] == u'\'' || text[user] == u'"')) ++user;
  const size_t colon = SkipWhile(text, user, IsCurlUserUnit);
  if (colon >= text.size() || text[colon] != u':') return Text16::npos;
  return colon + 1;
}

// curl's `--user`, or its `-u` alone or last of bundled short options
// (`-su`, `-sSu`), after the blank at `blank`, and then the user name up to
// its colon: the position after the colon, or npos. Each `u` of a bundle
// that can be its last leads to the same colon, so the last that does is
// taken.
size_t CurlPasswordAt(Text16 text, size_t blank) {
  if (EqualsAt(text, blank + 1, "--user")) return CurlUserColonAfter(text, blank + 7);
  if (blank + 1 >= text.size() || text[blank + 1] != u'-') return Text16::npos;
  const size_t bundle = blank + 2;
  for (size_t end = SkipWhile(text, bundle, IsAsciiLetter16); end > bundle; --end) {
    if (text[end - 1] != u'u') continue;
    if (const size_t value = CurlUserColonAfter(text, end); value != Text16::npos) return value;
  }
  return Text16::npos;
}

// A value at `at` that only names a shell variable: `$NAME` or `${NAME}`,
// in double quotes or none, and then the end of the value.
bool NamesVariableAt(Text16 text, size_t at) {
  auto is_name_start = [](char16_t c) { return IsAsciiLetter16(c) || c == u'_'; };
  auto is_name = [](char16_t c) { return IsAsciiAlnum16(c) || c == u'_'; };
  if (at < text.size() && text[at] == u'"') ++at;
  if (at >= text.size() || text[at] != u'$') return false;
  size_t pos = at + 1;
  const bool braced = pos < text.size() && text[pos] == u'{';
  if (braced) ++pos;
  if (pos >= text.size() || !is_name_start(text[pos])) return false;
  pos = SkipWhile(text, pos, is_name);
  if (braced) {
    if (pos >= text.size() || text[pos] != u'}') return false;
    ++pos;
  }
  if (IsEndAnchor(text, pos)) return true;
  const char16_t next = text[pos];
  return IsSpace16(next) || next == u'\'' || next == u'"' || next == u';' || next == u'&' || next == u'|' ||
         next == u'\\';
}

// The end of the password at `at`, or npos when there is none there (or it
// only names a variable).
size_t PasswordEnd(Text16 text, size_t at) {
  if (NamesVariableAt(text, at)) return Text16::npos;
  return CommandValueEnd(text, at);
}

bool AttemptCommandAt(Text16 text, size_t pos, MatchDeadline& deadline, PatternMatch& match) {
  if (EqualsAt(text, pos, "sshpass")) {
    const size_t blanks = pos + 7;
    const size_t flag = SkipWhile(text, blanks, IsBlank16);
    if (flag > blanks && EqualsAt(text, flag, "-p")) {
      const size_t value = SkipWhile(text, flag + 2, IsBlank16);
      const size_t end = PasswordEnd(text, value);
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
      const size_t end = PasswordEnd(text, value);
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
      const size_t end = PasswordEnd(text, blank + 3);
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
