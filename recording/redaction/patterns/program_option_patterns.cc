/*
 * Finds secrets given on command lines, in two searches: long options whose name ends in a secret
 * word, and the options of known programs, with htpasswd, aws and echo piped into sudo handled by
 * their own code. Each search looks for a cheap starting mark, tests the unit before it, walks to
 * where a value would start and lets SecretValueEnd accept or refuse that value. A match has group
 * 1 from its start up to the value and group 2 for the value itself. The row table feeds both the
 * matcher and the pattern text, while the other cases are written once as code and once as text,
 * so a change to one needs the same change to the other.
 */
#include "recording/redaction/patterns/program_option_patterns.h"

#include "recording/redaction/patterns/command_password_pattern.h"
#include "recording/redaction/patterns/secret_words.h"

namespace drav {
namespace {

using Form = OptionValueForm;

// From each program's manual page or `--help`; docs/recording.md lists the
// rows with the manual each came from.
constexpr ProgramPasswordOptions kRows[] = {
    {"ldapsearch", {}, {{{"-w"}}}},
    {"ldapmodify", {}, {{{"-w"}}}},
    {"ldapadd", {}, {{{"-w"}}}},
    {"ldapdelete", {}, {{{"-w"}}}},
    {"ldapwhoami", {}, {{{"-w"}}}},
    {"ldapcompare", {}, {{{"-w"}}}},
    {"ldapmodrdn", {}, {{{"-w"}}}},
    {"ldapexop", {}, {{{"-w"}}}},
    {"ldappasswd", {}, {{{"-w"}, {"-s"}}}},
    {"az", {"login"}, {{{"-p"}}}},
    {"zip", {}, {{{"-P"}}}},
    {"unzip", {}, {{{"-P"}}}},
    {"7z", {}, {{{"-p", Form::kJoined}}}},
    {"7za", {}, {{{"-p", Form::kJoined}}}},
    {"rar", {}, {{{"-p", Form::kJoined}}}},
    {"unrar", {}, {{{"-p", Form::kJoined}}}},
    {"openssl",
     {},
     {{{"-passin", Form::kAfterPrefix, "pass:"},
       {"-passout", Form::kAfterPrefix, "pass:"},
       {"-pass", Form::kAfterPrefix, "pass:"},
       {"-k"}}}},
    {"mongo", {}, {{{"-p"}}}},
    {"mongosh", {}, {{{"-p"}}}},
    {"mongodump", {}, {{{"-p"}}}},
    {"mongorestore", {}, {{{"-p"}}}},
    {"mongoexport", {}, {{{"-p"}}}},
    {"mongoimport", {}, {{{"-p"}}}},
    {"sqlcmd", {}, {{{"-P"}}}},
    {"bcp", {}, {{{"-P"}}}},
    {"cqlsh", {}, {{{"-p"}}}},
    {"influx", {}, {{{"-password"}}}},
    {"oc", {"login"}, {{{"-p"}}}},
    {"cf", {"login"}, {{{"-p"}}}},
    {"ibmcloud", {"login"}, {{{"-p"}}}},
    {"helm", {"registry", "login"}, {{{"-p"}}}},
    {"podman", {"login"}, {{{"-p"}}}},
    {"buildah", {"login"}, {{{"-p"}}}},
    {"skopeo", {"login"}, {{{"-p"}}}},
    {"nerdctl", {"login"}, {{{"-p"}}}},
    {"oras", {"login"}, {{{"-p"}}}},
    {"mosquitto_pub", {}, {{{"-P"}}}},
    {"mosquitto_sub", {}, {{{"-P"}}}},
    {"ipmitool", {}, {{{"-P"}}}},
    {"snmpwalk", {}, {{{"-A"}, {"-X"}}}},
    {"snmpget", {}, {{{"-A"}, {"-X"}}}},
    {"snmpset", {}, {{{"-A"}, {"-X"}}}},
    {"snmpbulkwalk", {}, {{{"-A"}, {"-X"}}}},
    {"twine", {"upload"}, {{{"-p"}}}},
    {"keytool", {}, {{{"-storepass"}, {"-keypass"}, {"-srcstorepass"}, {"-deststorepass"}}}},
    {"jarsigner", {}, {{{"-storepass"}, {"-keypass"}}}},
    {"ssh-keygen", {}, {{{"-N"}, {"-P"}}}},
    {"gpg", {}, {{{"--passphrase"}}}},
    {"rdesktop", {}, {{{"-p"}}}},
    {"xfreerdp", {}, {{{"/p:", Form::kJoined}}}},
    {"smbclient", {}, {{{"-U", Form::kAfterUser, "%"}, {"--user", Form::kAfterUser, "%"}}}},
    {"rpcclient", {}, {{{"-U", Form::kAfterUser, "%"}, {"--user", Form::kAfterUser, "%"}}}},
    {"smbcacls", {}, {{{"-U", Form::kAfterUser, "%"}, {"--user", Form::kAfterUser, "%"}}}},
    {"lftp", {}, {{{"-u", Form::kAfterUser, ","}}}},
};

// Only these words ignore case: the flag is local to this group, so program and option names
// around it stay case-sensitive.
constexpr std::string_view kSecretWordsPattern =
    "(?i:secrets?|tokens?|passwords?|passwd|pwd|api[-_.]?keys?|private[-_.]?keys?|credentials?|"
    "client[-_.]?secrets?|access[-_.]?keys?|auth[-_.]?tokens?)";
// Stands between group 1 and the value in both patterns, as the counterpart of the tests in
// SecretValueEnd. With "[REDACTED]" refused, a second pass over redacted text does not take the
// mark for a value.
std::string GuardPattern() { return "(?!" + std::string(kReferencePattern) + R"(|\[REDACTED\]))"; }
// The order of the alternatives matters: the quoted forms that know escapes come first, so
// "ab\"cd" is taken whole and not cut at its inner quote. The simpler quoted forms follow, and
// last comes a bare word, which ends at white space, a quote or one of ; & |.
constexpr std::string_view kValuePattern =
    R"(("(?:[^"\\\n]|\\[^\n])*"|'(?:[^'\\\n]|\\+[^\\\n])*'|)"
    R"(\\"(?:[^"\\\n]|\\\\\\["\\]|\\\\[^"\\\n]|\\[^"\\\n])*\\"|)"
    R"("[^"\n]*"|'[^'\n]*'|\\"(?:[^"\\\n]|\\[^"\n])*\\"|(?:[^\s'";&|\\]|\\+[^\s\\]?)+))";

bool IsOptionNameUnit(char16_t c) { return IsAsciiAlnum16(c) || c == u'-' || c == u'_' || c == u'.'; }
bool IsNameSeparator(char16_t c) { return c == u'-' || c == u'_' || c == u'.'; }
// An option behind one of these units belongs to another command, so the search for a program's
// option stops here.
bool EndsCommandLine(char16_t c) { return c == u'\n' || c == u';' || c == u'&' || c == u'|'; }
bool IsCommandNameUnit(char16_t c) { return IsAsciiAlnum16(c) || c == u'_' || c == u'.' || c == u'-'; }

// The two groups meet at `value` and together cover the match, so a replacement has to repeat "$1"
// to keep the command in front of the secret. The result is always true, which lets callers return
// the call itself.
bool FillMatch(size_t begin, size_t value, size_t end, PatternMatch& match) {
  match.begin = begin;
  match.end = end;
  match.groups[1] = {begin, value};
  match.groups[2] = {value, end};
  return true;
}

// The end of a value at `at` that neither names a secret kept elsewhere
// nor is already redacted, or npos.
size_t SecretValueEnd(Text16 text, size_t at) {
  // A refusal is no error: the callers go on to a later candidate or give up on this start. With
  // `-w $PW` the value begins as a shell variable, so the text stays as it is.
  if (at >= text.size() || EqualsAt(text, at, "[REDACTED]") || NamesReferenceAt(text, at)) return Text16::npos;
  return CommandValueEnd(text, at);
}

// Whether [name, end) is `(?:[A-Za-z0-9]+[-_.])*` and a secret word: each
// place after a separator that ends an alphanumeric segment may begin it.
bool NameEndsInSecretWord(Text16 text, size_t name, size_t end, MatchDeadline& deadline) {
  // Cut at the end of the name, so that a word cannot be read on into the separator or the value,
  // while positions stay those of the full text.
  const Text16 part = text.substr(0, end);
  auto word_ends_name = [&](size_t at) {
    // The shortest secret word, pwd, has three units. The length test also covers an empty name,
    // as in a bare `--` before a blank.
    if (end - at < 3 || !CanBeginSecretWord(part, at)) return false;
    deadline.Check();
    // A word counts only when it reaches the end of the name: db-password passes through its
    // second segment, while password-file fails because the word stops before "-file".
    return ForEachSecretWord(part, at, WordSeparators::kHyphenUnderscoreDot, [&](size_t e) { return e == end; });
  };
  if (word_ends_name(name)) return true;
  for (size_t at = name; at < end; ++at) {
    if (!IsNameSeparator(text[at])) continue;
    // Segments before the word need at least one letter or digit, so a leading or doubled
    // separator ends the search: in db--password nothing after the second hyphen is tried. The
    // test for the first position comes first and keeps the look back inside the name.
    if (at == name || IsNameSeparator(text[at - 1])) return false;
    if (word_ends_name(at + 1)) return true;
  }
  return false;
}

}  // namespace

const std::span<const ProgramPasswordOptions> kProgramPasswordOptions(kRows);

const std::string& LongOptionSecretRx::Pattern() {
  // Built once, on the first call. Group 1 opens before the hyphens and closes after the equals
  // sign or the blanks, so the guard and the value stand outside it.
  static const std::string pattern = std::string(R"((?<!\S)(--(?!no-)(?:[A-Za-z0-9]+[-_.])*)") +
                                     std::string(kSecretWordsPattern) + R"((?:=|[ \t]+(?!-))))" + GuardPattern() +
                                     std::string(kValuePattern);
  return pattern;
}

// In `--db-password=hunter2` the name starts at 2, its end is the equals sign at 13 and the value
// starts at 14. A candidate that fails a test moves the search on by one unit, not past the whole
// option.
bool LongOptionSecretRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  for (size_t pos = FindAsciiWord(text, "--", start); pos != Text16::npos; pos = FindAsciiWord(text, "--", pos + 1)) {
    // Stands for the look-behind (?<!\S). It also refuses the second pair of hyphens in
    // `---token`, which has a hyphen in front of it.
    if (pos > 0 && !IsSpace16(text[pos - 1])) continue;
    const size_t name = pos + 2;
    // A `--no-` option is skipped, so in `--no-password build` the word behind it is not taken for
    // a secret.
    if (EqualsAt(text, name, "no-")) continue;
    const size_t end = SkipWhile(text, name, IsOptionNameUnit);
    if (end >= text.size() || (text[end] != u'=' && !IsBlank16(text[end]))) continue;
    deadline.Check();
    if (!NameEndsInSecretWord(text, name, end, deadline)) continue;
    size_t value = end + 1;
    // After blanks a hyphen begins the next option, so `--password --verbose` has no value. After
    // an equals sign the value is what follows directly, and there a leading hyphen is allowed, as
    // in `--password=-x1`.
    if (text[end] != u'=') {
      value = SkipWhile(text, end, IsBlank16);
      if (value < text.size() && text[value] == u'-') continue;
    }
    const size_t value_end = SecretValueEnd(text, value);
    if (value_end != Text16::npos) return FillMatch(pos, value, value_end, match);
  }
  return false;
}

namespace {

// The text twin of OptionValueAt: a new form needs a case in both. Options and parts go in
// unescaped, so the table must not hold characters with a meaning in a pattern.
void AppendOptionPattern(std::string& out, const ProgramOption& option) {
  out += option.option;
  switch (option.form) {
    case Form::kNextWord:
      out += R"([ \t]+(?!-))";
      break;
    case Form::kJoined:
      break;
    case Form::kAfterPrefix:
      out += std::string(R"([ \t]+)") + std::string(option.part);
      break;
    case Form::kAfterUser:
      out += std::string(R"([ \t]*['"]?[^\s)") + std::string(option.part) + R"('"]*)" + std::string(option.part);
      break;
  }
}

// The `b` may stand anywhere in a bundle of letters, and two words, the file and the user name,
// must come before the password.
constexpr std::string_view kHtpasswdPattern =
    R"(htpasswd(?=[ \t])[^\n;&|]*?[ \t]-[A-Za-z]*b[A-Za-z]*(?:[ \t]+-[A-Za-z]+)*[ \t]+[^\s\-;&|][^\s;&|]*)"
    R"([ \t]+[^\s;&|]+[ \t]+)";
// The pipe into sudo stands in a look-ahead, so it is required but not part of the match: group 2
// is still the echoed word alone.
constexpr std::string_view kEchoPattern =
    R"(echo[ \t]+(?:-[neE]+[ \t]+)?(?=(?:'[^'\n]*'|"[^"\\\n]*"|\\"[^"\\\n]*\\"|[^\s'"\\|;&]+))"
    R"([ \t]*\|[ \t]*sudo[ \t]+-[A-Za-z]*S))";

// The value's start after `option` at `at`, or npos.
size_t OptionValueAt(Text16 text, size_t at, const ProgramOption& option) {
  if (!EqualsAt(text, at, option.option)) return Text16::npos;
  size_t pos = at + option.option.size();
  // By form, the value is x1 in `-px1` (joined), `-w x1` (next word), `-passin pass:x1` (after a
  // prefix) and `-U bob%x1` (after a user). In the last one the option ends at 2, the user runs
  // from 3 to 6, and the value starts at 7.
  switch (option.form) {
    case Form::kJoined:
      return pos;
    case Form::kNextWord: {
      const size_t value = SkipWhile(text, pos, IsBlank16);
      // No blank after the option means that it is only the beginning of a longer word: `-port` is
      // not `-p`. A start at the end of the text is returned as it is, and SecretValueEnd refuses
      // it.
      if (value == pos || (value < text.size() && text[value] == u'-')) return Text16::npos;
      return value;
    }
    case Form::kAfterPrefix: {
      const size_t prefix = SkipWhile(text, pos, IsBlank16);
      // Another source than the prefix names, such as `-passin file:key.txt`, gives no value and
      // stays.
      if (prefix == pos || !EqualsAt(text, prefix, option.part)) return Text16::npos;
      return prefix + option.part.size();
    }
    case Form::kAfterUser: {
      // Only the first unit of the part is read, so a row of this form needs a part of exactly one
      // character.
      const char16_t separator = static_cast<unsigned char>(option.part[0]);
      pos = SkipWhile(text, pos, IsBlank16);
      if (pos < text.size() && (text[pos] == u'\'' || text[pos] == u'"')) ++pos;
      // Blanks before the user are optional, and an equals sign counts as part of the user, so
      // `-Ubob%x1` and `--user=bob%x1` work too. The first separator splits, so a later one
      // belongs to the value; a user without a separator gives none.
      pos =
          SkipWhile(text, pos, [&](char16_t c) { return !IsSpace16(c) && c != separator && c != u'\'' && c != u'"'; });
      if (pos >= text.size() || text[pos] != separator) return Text16::npos;
      return pos + 1;
    }
  }
  return Text16::npos;
}

// The program `name` at `pos` and its subcommand words, each after blanks,
// and then a blank: the end of the last word, or npos.
size_t ProgramWordsEnd(Text16 text, size_t pos, const ProgramPasswordOptions& row) {
  if (!EqualsAt(text, pos, row.program)) return Text16::npos;
  size_t end = pos + row.program.size();
  for (const std::string_view word : row.subcommands) {
    // Unused places of the row are empty and end the list, so subcommands must be filled in from
    // the front.
    if (word.empty()) break;
    const size_t at = SkipWhile(text, end, IsBlank16);
    if (at == end || !EqualsAt(text, at, word)) return Text16::npos;
    end = at + word.size();
  }
  // The blank keeps zip from matching the start of zipinfo. The result points at that blank and
  // not behind it, because the callers look for options after each blank, beginning with this one.
  if (end >= text.size() || !IsBlank16(text[end])) return Text16::npos;
  return end;
}

// The lazy stretch of a command from `name_end`: at each blank, `value_at`
// gives a value's start or npos, and the first secret value found wins.
template <class ValueAt>
bool FirstOptionValue(Text16 text, size_t pos, size_t name_end, MatchDeadline& deadline, PatternMatch& match,
                      ValueAt value_at) {
  for (size_t blank = name_end; blank < text.size() && !EndsCommandLine(text[blank]); ++blank) {
    if (!IsBlank16(text[blank])) continue;
    deadline.Check();
    // The body runs at most once for each blank, as the step sets the value to npos. A refused
    // value therefore leads on to the next blank.
    for (size_t value = value_at(blank + 1); value != Text16::npos; value = Text16::npos) {
      const size_t end = SecretValueEnd(text, value);
      if (end != Text16::npos) return FillMatch(pos, value, end, match);
    }
  }
  return false;
}

bool AttemptRowAt(Text16 text, size_t pos, const ProgramPasswordOptions& row, MatchDeadline& deadline,
                  PatternMatch& match) {
  const size_t name_end = ProgramWordsEnd(text, pos, row);
  if (name_end == Text16::npos) return false;
  // Blanks are the outer loop and options the inner one, so the leftmost option with an acceptable
  // value wins, whatever its place in the row. A refused value does not end the search: a later
  // option of the same command is still tried.
  for (size_t blank = name_end; blank < text.size() && !EndsCommandLine(text[blank]); ++blank) {
    if (!IsBlank16(text[blank])) continue;
    deadline.Check();
    for (const ProgramOption& option : row.options) {
      if (option.option.empty()) break;
      const size_t value = OptionValueAt(text, blank + 1, option);
      if (value == Text16::npos) continue;
      const size_t end = SecretValueEnd(text, value);
      if (end != Text16::npos) return FillMatch(pos, value, end, match);
    }
  }
  return false;
}

// htpasswd's batch mode: a `-b` bundle, option words, the file and the user
// name, and then the password.
size_t HtpasswdValueAt(Text16 text, size_t at) {
  if (at >= text.size() || text[at] != u'-') return Text16::npos;
  const size_t letters = SkipWhile(text, at + 1, IsAsciiLetter16);
  // The first word must be letters only, up to a blank, with a lower-case b among them: `-cb`
  // passes and `-B` does not. The text is cut at the end of the letters so that a b in the file
  // name cannot count.
  if (letters >= text.size() || !IsBlank16(text[letters]) ||
      FindAscii(text.substr(0, letters), u'b', at + 1) == Text16::npos) {
    return Text16::npos;
  }
  size_t pos = letters;
  // Takes further option words and leaves `pos` on the blank after the last one. A word with a
  // hyphen that is not letters only ends the loop and is then refused as the file.
  while (true) {
    const size_t word = SkipWhile(text, pos, IsBlank16);
    if (word >= text.size() || text[word] != u'-') break;
    const size_t end = SkipWhile(text, word + 1, IsAsciiLetter16);
    if (end == word + 1 || end >= text.size() || !IsBlank16(text[end])) break;
    pos = end;
  }
  auto is_word_unit = [](char16_t c) { return !IsSpace16(c) && c != u';' && c != u'&' && c != u'|'; };
  const size_t file = SkipWhile(text, pos, IsBlank16);
  if (file == pos || file >= text.size() || !is_word_unit(text[file]) || text[file] == u'-') return Text16::npos;
  const size_t file_end = SkipWhile(text, file, is_word_unit);
  // In `htpasswd -cb f bob x1` the file is at 13, the user runs from 15 to 18 and the value starts
  // at 19. If one of ; & | or the end of the text comes too early, a word or its blanks are
  // missing and there is no value.
  const size_t user = SkipWhile(text, file_end, IsBlank16);
  if (user == file_end) return Text16::npos;
  const size_t user_end = SkipWhile(text, user, is_word_unit);
  if (user_end == user) return Text16::npos;
  const size_t value = SkipWhile(text, user_end, IsBlank16);
  return value == user_end ? Text16::npos : value;
}

bool AttemptAwsAt(Text16 text, size_t pos, MatchDeadline& deadline, PatternMatch& match) {
  size_t end = pos + 3;
  if (!EqualsAt(text, pos, "aws")) return false;
  for (const std::string_view word : {"configure", "set"}) {
    const size_t at = SkipWhile(text, end, IsBlank16);
    if (at == end || !EqualsAt(text, at, word)) return false;
    end = at + word.size();
  }
  const size_t name = SkipWhile(text, end, IsBlank16);
  if (name == end) return false;
  const size_t name_end = SkipWhile(text, name, IsOptionNameUnit);
  const size_t value = SkipWhile(text, name_end, IsBlank16);
  if (value == name_end) return false;
  // Here the secret word may stand inside the name, where a long option needs it at the end. For
  // `aws configure set region x` there is none, so the setting stays.
  if (!ContainsSecretWord(text, name, name_end, WordSeparators::kHyphenUnderscoreDot, &deadline)) return false;
  const size_t value_end = SecretValueEnd(text, value);
  return value_end != Text16::npos && FillMatch(pos, value, value_end, match);
}

// The echoed word's end as the look-ahead reads it, or npos.
size_t EchoedWordEnd(Text16 text, size_t at) {
  if (at >= text.size()) return Text16::npos;
  const char16_t c = text[at];
  if (c == u'\'') {
    const size_t end = SkipWhile(text, at + 1, [](char16_t u) { return u != u'\'' && u != u'\n'; });
    return end < text.size() && text[end] == u'\'' ? end + 1 : Text16::npos;
  }
  // Stops at a backslash for both double-quoted forms. In the \" form that is where the closing \"
  // begins; in the plain form a word with an escape gives npos.
  auto in_double = [](char16_t u) { return u != u'"' && u != u'\\' && u != u'\n'; };
  if (c == u'"') {
    const size_t end = SkipWhile(text, at + 1, in_double);
    return end < text.size() && text[end] == u'"' ? end + 1 : Text16::npos;
  }
  if (EqualsAt(text, at, "\\\"")) {
    const size_t end = SkipWhile(text, at + 2, in_double);
    return EqualsAt(text, end, "\\\"") ? end + 2 : Text16::npos;
  }
  const size_t end = SkipWhile(text, at, [](char16_t u) {
    return !IsSpace16(u) && u != u'\'' && u != u'"' && u != u'\\' && u != u'|' && u != u';' && u != u'&';
  });
  // An empty bare word is no word, so `echo | sudo -S` has nothing to redact.
  return end == at ? Text16::npos : end;
}

// Blanks around the bar are optional, but `||` fails because sudo must come next. The word right
// after sudo has to be the bundle with the capital S, as in `-S` or `-kS`; `-s` does not count.
bool PipedIntoSudoS(Text16 text, size_t word) {
  const size_t end = EchoedWordEnd(text, word);
  if (end == Text16::npos) return false;
  const size_t bar = SkipWhile(text, end, IsBlank16);
  if (bar >= text.size() || text[bar] != u'|') return false;
  const size_t sudo = SkipWhile(text, bar + 1, IsBlank16);
  if (!EqualsAt(text, sudo, "sudo")) return false;
  const size_t flag = SkipWhile(text, sudo + 4, IsBlank16);
  if (flag == sudo + 4 || flag >= text.size() || text[flag] != u'-') return false;
  const size_t letters = SkipWhile(text, flag + 1, IsAsciiLetter16);
  return FindAscii(text.substr(0, letters), u'S', flag + 1) != Text16::npos;
}

bool AttemptEchoAt(Text16 text, size_t pos, PatternMatch& match) {
  if (!EqualsAt(text, pos, "echo")) return false;
  const size_t word = SkipWhile(text, pos + 4, IsBlank16);
  if (word == pos + 4) return false;
  // Two readings, tried in the order of the optional option word in the pattern. In `echo -n x1 |
  // sudo -S ls` the value starts at 8, behind `-n`; in `echo -n | sudo -S ls` nothing is left
  // there, and the second start takes `-n` itself as the echoed word.
  std::array<size_t, 2> starts = {Text16::npos, word};
  if (word < text.size() && text[word] == u'-') {
    const size_t letters = SkipWhile(text, word + 1, [](char16_t c) { return c == u'n' || c == u'e' || c == u'E'; });
    const size_t next = SkipWhile(text, letters, IsBlank16);
    if (letters > word + 1 && next > letters) starts[0] = next;
  }
  for (const size_t value : starts) {
    if (value == Text16::npos || !PipedIntoSudoS(text, value)) continue;
    const size_t end = SecretValueEnd(text, value);
    if (end != Text16::npos) return FillMatch(pos, value, end, match);
  }
  return false;
}

// The first units of the programs, of htpasswd, aws and echo.
struct FirstUnits {
  std::array<bool, 128> set{};
  FirstUnits() {
    // New rows enter the filter by themselves, but a program with its own branch in Find needs its
    // first letter added below, or Find skips it before that branch.
    for (const ProgramPasswordOptions& row : kRows) set[static_cast<unsigned char>(row.program[0])] = true;
    set['h'] = set['a'] = set['e'] = true;
  }
};

}  // namespace

const std::string& ProgramOptionSecretRx::Pattern() {
  static const std::string pattern = [] {
    std::string rows;
    for (const ProgramPasswordOptions& row : kRows) {
      rows += rows.empty() ? "" : "|";
      rows += row.program;
      for (const std::string_view word : row.subcommands) {
        if (!word.empty()) rows += std::string(R"([ \t]+)") + std::string(word);
      }
      // The lazy stretch is the loop over blanks in AttemptRowAt: it stays within one command and
      // reaches the nearest option first.
      rows += R"((?=[ \t])[^\n;&|]*?[ \t](?:)";
      bool first = true;
      for (const ProgramOption& option : row.options) {
        if (option.option.empty()) break;
        if (!first) rows += "|";
        first = false;
        AppendOptionPattern(rows, option);
      }
      rows += ")";
    }
    rows += "|" + std::string(kHtpasswdPattern);
    rows += std::string(R"(|aws[ \t]+configure[ \t]+set[ \t]+[A-Za-z0-9_.\-]*?)") + std::string(kSecretWordsPattern) +
            R"([A-Za-z0-9_.\-]*[ \t]+)";
    rows += "|" + std::string(kEchoPattern);
    return std::string(R"(((?<![A-Za-z0-9_.\-])(?:)") + rows + "))" + GuardPattern() + std::string(kValuePattern);
  }();
  return pattern;
}

bool ProgramOptionSecretRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  static const FirstUnits kFirst;
  // The shortest program names have two units and need a blank behind them, so a start with fewer
  // than three units left cannot match.
  for (size_t pos = start; pos + 2 < text.size(); ++pos) {
    const char16_t c = text[pos];
    // The range test has to come first, since the table has only 128 places.
    if (c >= 128 || !kFirst.set[c]) continue;
    // A path such as /usr/bin/zip still matches, as a slash is no name unit, while my-zip does
    // not.
    if (pos > 0 && IsCommandNameUnit(text[pos - 1])) continue;
    for (const ProgramPasswordOptions& row : kRows) {
      if (row.program[0] == c && AttemptRowAt(text, pos, row, deadline, match)) return true;
    }
    if (c == u'h') {
      // A row made on the spot, without subcommands or options, reuses the test for the name and
      // its blank; the options are left to HtpasswdValueAt.
      if (const size_t name_end = ProgramWordsEnd(text, pos, {"htpasswd", {}, {}});
          name_end != Text16::npos && FirstOptionValue(text, pos, name_end, deadline, match,
                                                       [&](size_t at) { return HtpasswdValueAt(text, at); })) {
        return true;
      }
    }
    if (c == u'a' && AttemptAwsAt(text, pos, deadline, match)) return true;
    if (c == u'e' && AttemptEchoAt(text, pos, match)) return true;
  }
  return false;
}

}  // namespace drav
