#pragma once

// A password given on a command line: `sshpass -p PASSWORD`, the MySQL
// clients' `-pPASSWORD` and curl's `-u USER:PASSWORD` (or `--user`), quoted
// or bare. Only the value is replaced: curl's user name stays.

#include "recording/redaction/pattern_engine.h"

namespace drav {

class CommandPasswordRx : public SecretPattern {
 public:
  // The command names itself (a path before it may stay); a MySQL client's
  // `-p` is the first one on its command whose value is joined to it, since
  // `-p` alone asks for the password instead; so does curl's `-u USER`
  // without a colon.
  static constexpr std::string_view kPattern =
      R"(((?<![A-Za-z0-9_.\-])(?:sshpass[ \t]+-p[ \t]*|(?:mysql|mysqldump|mysqladmin|mariadb)(?=[ \t])[^\n;&|]*?)"
      R"([ \t]-p|curl(?=[ \t])[^\n;&|]*?[ \t](?:-u|--user)[ \t]*['"]?[^\s:'"]*:))('[^'\n]*'|"[^"\n]*"|[^\s'";&|]+))";

  explicit CommandPasswordRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, false, 3, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
