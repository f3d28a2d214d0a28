#include "recording/redaction/patterns/command_password_pattern.h"

#include <array>
#include <initializer_list>

namespace drav {
namespace {

bool IsCommandNameUnit(char16_t c) { return IsAsciiAlnum16(c) || c == u'_' || c == u'.' || c == u'-'; }
bool EndsCommandLine(char16_t c) { return c == u'\n' || c == u';' || c == u'&' || c == u'|'; }
bool IsBareCommandValueUnit(char16_t c) {
  return !IsSpace16(c) && c != u'\'' && c != u'"' && c != u';' && c != u'&' && c != u'|';
}

// Bare units from `at`, where a run of backslashes escapes the unit after
// it but white space (a quote of the decoded text, \" and \\' of JSON text).
size_t BareCommandValueEnd(Text16 text, size_t at) {
  size_t pos = at;
  while (pos < text.size()) {
    if (text[pos] == u'\\') {
      pos = SkipWhile(text, pos, [](char16_t c) { return c == u'\\'; });
      if (pos < text.size() && !IsSpace16(text[pos])) ++pos;
    } else if (IsBareCommandValueUnit(text[pos])) {
      ++pos;
    } else {
      break;
    }
  }
  return pos;
}

}  // namespace

size_t CommandValueEnd(Text16 text, size_t at) {
  if (at >= text.size()) return Text16::npos;
  if (const size_t end = QuotedValueEnd(text, at, 0, AnyUnit16); end != Text16::npos) return end;
  const size_t end = BareCommandValueEnd(text, at);
  return end == at ? Text16::npos : end;
}

namespace {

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

// The end of the password at `at`, or npos when there is none there (or it
// only names a secret kept elsewhere).
size_t PasswordEnd(Text16 text, size_t at) {
  if (NamesReferenceAt(text, at)) return Text16::npos;
  return CommandValueEnd(text, at);
}

// A command `name` at `pos` followed by a blank: the end of its name, or npos.
size_t CommandNameEnd(Text16 text, size_t pos, std::string_view name) {
  const size_t name_end = pos + name.size();
  if (!EqualsAt(text, pos, name) || name_end >= text.size() || !IsBlank16(text[name_end])) return Text16::npos;
  return name_end;
}

// The shortest stretch of the command from `name_end` before a blank where
// `value_at(blank)` gives a value's start (or npos) and a password stands
// there.
template <class ValueAt>
bool ShortestFlagValue(Text16 text, size_t pos, size_t name_end, MatchDeadline& deadline, PatternMatch& match,
                       ValueAt value_at) {
  for (size_t blank = name_end; blank < text.size() && !EndsCommandLine(text[blank]); ++blank) {
    if (!IsBlank16(text[blank])) continue;
    const size_t value = value_at(blank);
    if (value == Text16::npos) continue;
    deadline.Check();
    const size_t end = PasswordEnd(text, value);
    if (end != Text16::npos) return FillCommandMatch(pos, value, end, match);
  }
  return false;
}

// One of `flags` after the blank at `blank`, then at least one blank: the
// value's start, or npos.
size_t SpacedFlagValueAt(Text16 text, size_t blank, std::initializer_list<std::string_view> flags) {
  for (const std::string_view flag : flags) {
    const size_t after = blank + 1 + flag.size();
    if (!EqualsAt(text, blank + 1, flag) || after >= text.size() || !IsBlank16(text[after])) continue;
    return SkipWhile(text, after, IsBlank16);
  }
  return Text16::npos;
}

// httpie's and xh's `-a` or `--auth`, blanks, and the user name up to its colon.
size_t AuthUserColonAt(Text16 text, size_t blank) {
  for (const std::string_view flag : {"-a", "--auth"}) {
    if (EqualsAt(text, blank + 1, flag)) return CurlUserColonAfter(text, blank + 1 + flag.size());
  }
  return Text16::npos;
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
  if (const size_t name_end = CommandNameEnd(text, pos, "curl"); name_end != Text16::npos) {
    return ShortestFlagValue(text, pos, name_end, deadline, match,
                             [&](size_t blank) { return CurlPasswordAt(text, blank); });
  }
  if (const size_t name_end = CommandNameEnd(text, pos, "wget"); name_end != Text16::npos) {
    return ShortestFlagValue(text, pos, name_end, deadline, match, [&](size_t blank) {
      return SpacedFlagValueAt(text, blank, {"--password", "--http-password"});
    });
  }
  if (EqualsAt(text, pos, "docker")) {
    const size_t login = SkipWhile(text, pos + 6, IsBlank16);
    if (login == pos + 6) return false;
    const size_t name_end = CommandNameEnd(text, login, "login");
    if (name_end == Text16::npos) return false;
    return ShortestFlagValue(text, pos, name_end, deadline, match, [&](size_t blank) {
      return SpacedFlagValueAt(text, blank, {"-p", "--password"});
    });
  }
  if (const size_t name_end = CommandNameEnd(text, pos, "redis-cli"); name_end != Text16::npos) {
    return ShortestFlagValue(text, pos, name_end, deadline, match,
                             [&](size_t blank) { return SpacedFlagValueAt(text, blank, {"-a"}); });
  }
  for (const std::string_view client : {"https", "http", "xhs", "xh"}) {
    const size_t name_end = CommandNameEnd(text, pos, client);
    if (name_end == Text16::npos) continue;
    return ShortestFlagValue(text, pos, name_end, deadline, match,
                             [&](size_t blank) { return AuthUserColonAt(text, blank); });
  }
  for (const std::string_view client : kMysqlClients) {
    const size_t name_end = CommandNameEnd(text, pos, client);
    if (name_end == Text16::npos) continue;
    return ShortestFlagValue(text, pos, name_end, deadline, match,
                             [&](size_t blank) { return EqualsAt(text, blank + 1, "-p") ? blank + 3 : Text16::npos; });
  }
  return false;
}

}  // namespace

bool CommandPasswordRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  constexpr size_t kShortest = 9;  // "mysql -px"
  for (size_t pos = start; pos < text.size() && text.size() - pos >= kShortest; ++pos) {
    switch (text[pos]) {
      case u's':
      case u'm':
      case u'c':
      case u'w':
      case u'd':
      case u'r':
      case u'h':
      case u'x':
        break;
      default:
        continue;
    }
    if (pos > 0 && IsCommandNameUnit(text[pos - 1])) continue;
    if (pos > start) deadline.Check();
    if (AttemptCommandAt(text, pos, deadline, match)) return true;
  }
  return false;
}

}  // namespace drav
