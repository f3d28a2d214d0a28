#pragma once

// A password given on a command line: `sshpass -p PASSWORD`, the MySQL
// clients' `-pPASSWORD`, curl's `-u USER:PASSWORD` (or `--user`, or `-u`
// last of bundled short options, as `-su`), wget's `--password PASSWORD`
// and `--http-password PASSWORD`, `docker login`'s `-p` and `--password`,
// redis-cli's `-a PASSWORD`, and httpie's and xh's `-a USER:PASSWORD` (or
// `--auth`, `--auth=`), quoted or bare; a quoted one runs to its unescaped
// closing quote, and in a bare one (as after a quote that opens before the
// user name, `-u "USER:PASSWORD"`) backslashes escape the unit after them. Only the value is replaced: a user name
// stays, and so does a value that only names a secret kept elsewhere
// (NamesReferenceAt: `$PASS`, `"${PASS}"`, `$(cat f)`).

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

// A command's value at `at`, as kValuePattern reads it: a quoted run that
// closes on its line (up to its unescaped closing quote), or bare units.
// Its end, or npos.
size_t CommandValueEnd(Text16 text, size_t at);

class CommandPasswordRx : public SecretPattern {
 public:
  // The command names itself (a path before it may stay); a MySQL client's
  // `-p` is the first one on its command whose value is joined to it, since
  // `-p` alone asks for the password instead; so does curl's `-u USER`
  // without a colon.
  static constexpr std::string_view kPattern =
      R"(((?<![A-Za-z0-9_.\-])(?:sshpass[ \t]+-p[ \t]*|(?:mysql|mysqldump|mysqladmin|mariadb)(?=[ \t])[^\n;&|]*?)"
      R"([ \t]-p|curl(?=[ \t])[^\n;&|]*?[ \t](?:-[A-Za-z]*u|--user)[ \t]*['"]?[^\s:'"]*:|)"
      R"(wget(?=[ \t])[^\n;&|]*?[ \t]--(?:http-)?password[ \t]+|docker[ \t]+login(?=[ \t])[^\n;&|]*?[ \t])"
      R"((?:-p|--password)[ \t]+|redis-cli(?=[ \t])[^\n;&|]*?[ \t]-a[ \t]+|)"
      R"((?:https?|xhs?)(?=[ \t])[^\n;&|]*?[ \t](?:-a|--auth)[ \t]*['"]?[^\s:'"]*:)))"
      R"((?!(?:\\?"|')?(?:\$[A-Za-z_{(]|\{\{|\{[A-Za-z_][A-Za-z0-9_.]*\}|`)|os\.environ|(?-i:None)(?![\w.])|)"
      R"([A-Za-z_][A-Za-z0-9_.]*\(["'\\A-Za-z_)]))"
      R"(("(?:[^"\\\n]|\\[^\n])*"|'(?:[^'\\\n]|\\+[^\\\n])*'|)"
      R"(\\"(?:[^"\\\n]|\\\\\\["\\]|\\\\[^"\\\n]|\\[^"\\\n])*\\"|)"
      R"("[^"\n]*"|'[^'\n]*'|\\"(?:[^"\\\n]|\\[^"\n])*\\"|(?:[^\s'";&|\\]|\\+[^\s\\]?)+))";

  explicit CommandPasswordRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, false, 3, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
