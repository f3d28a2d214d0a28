#pragma once

// A password given on a command line: `sshpass -p PASSWORD`, the MySQL
// clients' `-pPASSWORD` and curl's `-u USER:PASSWORD` (or `--user`, or `-u`
// last of bundled short options, as `-su`), quoted or bare. Only the value
// is replaced: curl's user name stays, and so does a value that only names
// a shell variable (`$PASS`, `${PASS}`, `"$PASS"`).

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

class CommandPasswordRx : public SecretPattern {
 public:
  // The command names itself (a path before it may stay); a MySQL client's
  // `-p` is the first one on its command whose value is joined to it, since
  // `-p` alone asks for the password instead; so does curl's `-u USER`
  // without a colon.
  static constexpr std::string_view kPattern =
      R"(((?<![A-Za-z0-9_.\-])(?:sshpass[ \t]+-p[ \t]*|(?:mysql|mysqldump|mysqladmin|mariadb)(?=[ \t])[^\n;&|]*?)"
      R"([ \t]-p|curl(?=[ \t])[^\n;&|]*?[ \t](?:-[A-Za-z]*u|--user)[ \t]*['"]?[^\s:'"]*:)))"
      R"((?!"?\$(?:[A-Za-z_][A-Za-z0-9_]*|\{[A-Za-z_][A-Za-z0-9_]*\})(?:[\s'";&|\\]|$)))"
      R"(('[^'\n]*'|"[^"\n]*"|[^\s'";&|]+))";

  explicit CommandPasswordRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, false, 3, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
