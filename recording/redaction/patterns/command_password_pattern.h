#pragma once

// A password given on a command line: `sshpass -p PASSWORD` and the MySQL
// clients' `-pPASSWORD`, quoted or bare. Only the value is replaced.

#include "recording/redaction/pattern_engine.h"

namespace drav {

class CommandPasswordRx : public SecretPattern {
 public:
  // The command names itself (a path before it may stay); a MySQL client's
  // `-p` is the first one on its command whose value is joined to it, since
  // `-p` alone asks for the password instead.
  static constexpr std::string_view kPattern =
      R"(((?<![A-Za-z0-9_.\-])(?:sshpass[ \t]+-p[ \t]*|(?:mysql|mysqldump|mysqladmin|mariadb)(?=[ \t])[^\n;&|]*?)"
      R"([ \t]-p))('[^'\n]*'|"[^"\n]*"|[^\s'";&|]+))";

  explicit CommandPasswordRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, false, 3, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
