/*
 * Finds passwords in netrc entries and in colon-separated pgpass lines, where a line break may be
 * real or written as a backslash and a letter. Each search picks candidate starts by cheap tests,
 * checks the deadline, then has an attempt function read the entry forward, which fills the match
 * only on success. Group 1 runs up to the password and group 2 holds it, so together they span the
 * match.
 */
#include "recording/redaction/patterns/credential_file_patterns.h"

namespace drav {
namespace {

// A backslash ends a token, so a written line break after a login name is not taken as part of
// that name.
bool IsNetrcTokenUnit(char16_t c) { return !IsSpace16(c) && c != u'\\'; }
bool IsBareNetrcValueUnit(char16_t c) { return !IsSpace16(c) && c != u'"' && c != u'\\'; }
bool IsPgpassFieldUnit(char16_t c) { return !IsSpace16(c) && c != u':' && c != u'\\'; }
bool IsPgpassPasswordUnit(char16_t c) { return IsPgpassFieldUnit(c) && c != u'"'; }

// White space or a written line break (\n, \r, \t) at `at`: its end, or `at`.
size_t SkipNetrcSeparators(Text16 text, size_t at) {
  while (at < text.size()) {
    if (IsSpace16(text[at])) {
      ++at;
    } else if (text[at] == u'\\' && at + 1 < text.size() &&
               (text[at + 1] == u'n' || text[at + 1] == u'r' || text[at + 1] == u't')) {
      at += 2;
    } else {
      break;
    }
  }
  return at;
}

// Only the pair right before `password` matches: in `machine h login bob password x` the attempt
// at `machine` fails on `login`, and the later one at `login` succeeds.
bool AttemptNetrcAt(Text16 text, size_t pos, PatternMatch& match) {
  size_t after = Text16::npos;
  if (EqualsAt(text, pos, "default")) {
    after = pos + 7;
  } else {
    for (const std::string_view keyword : {"machine", "login", "account"}) {
      if (!EqualsAt(text, pos, keyword)) continue;
      const size_t token = SkipWhile(text, pos + keyword.size(), IsBlank16);
      if (token == pos + keyword.size()) return false;
      after = SkipWhile(text, token, IsNetrcTokenUnit);
      if (after == token) return false;
      break;
    }
  }
  if (after == Text16::npos) return false;
  const size_t keyword = SkipNetrcSeparators(text, after);
  if (keyword == after || !EqualsAt(text, keyword, "password")) return false;
  const size_t value = SkipWhile(text, keyword + 8, IsBlank16);
  if (value == keyword + 8) return false;
  size_t value_end = QuotedValueEnd(text, value, 1, AnyUnit16);
  // A value whose opening quote never closes has no bare units either, so it ends where it starts
  // and is rejected below.
  if (value_end == Text16::npos) value_end = SkipWhile(text, value, IsBareNetrcValueUnit);
  if (value_end == value) return false;
  match.begin = pos;
  match.end = value_end;
  match.groups[1] = {pos, value};
  match.groups[2] = {value, value_end};
  return true;
}

bool AfterPgpassBoundary(Text16 text, size_t pos) {
  if (pos == 0 || IsSpace16(text[pos - 1])) return true;
  return pos >= 2 && text[pos - 2] == u'\\' &&
         (text[pos - 1] == u'n' || text[pos - 1] == u'r' || text[pos - 1] == u't');
}

// One field of at least one unit and its colon from `at`: the end, or npos.
size_t FieldColonEnd(Text16 text, size_t at) {
  const size_t end = SkipWhile(text, at, IsPgpassFieldUnit);
  if (end == at || end >= text.size() || text[end] != u':') return Text16::npos;
  return end + 1;
}

// Reads host, port, database, user and password. In `db.local:5432:app:bob:s3cret` the port starts
// at 9, the database at 14, the user at 18 and the password at 22, giving groups 0-22 and 22-28.
bool AttemptPgpassAt(Text16 text, size_t pos, PatternMatch& match) {
  size_t at = FieldColonEnd(text, pos);
  if (at == Text16::npos) return false;
  size_t port = at < text.size() && text[at] == u'*' ? at + 1 : SkipWhile(text, at, IsAsciiDigit16);
  if (port == at || port >= text.size() || text[port] != u':') return false;
  at = FieldColonEnd(text, port + 1);
  if (at != Text16::npos) at = FieldColonEnd(text, at);
  if (at == Text16::npos) return false;
  const size_t end = SkipWhile(text, at, IsPgpassPasswordUnit);
  // The password must run to white space, a backslash or the text's end; a further colon or a
  // quote rejects the whole line.
  if (end == at || (end < text.size() && !IsSpace16(text[end]) && text[end] != u'\\')) return false;
  match.begin = pos;
  match.end = end;
  match.groups[1] = {pos, at};
  match.groups[2] = {at, end};
  return true;
}

}  // namespace

bool NetrcPasswordRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  // A match needs `password` after its start, so the last occurrence bounds the scan, and a text
  // without one is left at once.
  size_t last = Text16::npos;
  for (size_t at = FindAsciiWord(text, "password", start); at != Text16::npos;
       at = FindAsciiWord(text, "password", at + 1)) {
    last = at;
  }
  if (last == Text16::npos) return false;
  for (size_t pos = start; pos < last; ++pos) {
    const char16_t c = text[pos];
    if (c != u'm' && c != u'l' && c != u'a' && c != u'd') continue;
    if (pos > 0 && (IsAsciiAlnum16(text[pos - 1]) || text[pos - 1] == u'_')) continue;
    deadline.Check();
    if (AttemptNetrcAt(text, pos, match)) return true;
  }
  return false;
}

// The port field (digits or "*" between two colons) is found from its first
// colon; the host field ends there, so the colons, taken in order, give the
// matches in order of their start.
bool PgpassPasswordRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  for (size_t colon = FindAscii(text, u':', start); colon != Text16::npos; colon = FindAscii(text, u':', colon + 1)) {
    const size_t port = colon + 1;
    if (port >= text.size() || (text[port] != u'*' && !IsAsciiDigit16(text[port]))) continue;
    size_t run = colon;
    while (run > 0 && IsPgpassFieldUnit(text[run - 1])) --run;
    // The host begins where its run does, or after a written line break
    // whose letter joins the run.
    size_t host = run;
    // In `\nhost:5432:` with a written break, the run stops at the backslash and starts at `n`, so
    // the host is one unit later.
    if (!AfterPgpassBoundary(text, host)) host = run + 1;
    // This also drops an empty host, one before `start`, and a run that follows another colon,
    // which is a later field.
    if (host >= colon || host < start || !AfterPgpassBoundary(text, host)) continue;
    deadline.Check();
    if (AttemptPgpassAt(text, host, match)) return true;
  }
  return false;
}

}  // namespace drav
