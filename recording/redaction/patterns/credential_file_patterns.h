#pragma once

// The password of a line of two credential files a tool may print:
// `.netrc` (`machine HOST login USER password PASS`, on one line or on
// several, `default … password PASS`, the password quoted or bare) and
// `.pgpass` (`HOST:PORT:DATABASE:USER:PASSWORD`, the port a number or `*`).
// Only the password goes. Either file's line breaks may be written as a
// JSON string's text holds them (\n).

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

class NetrcPasswordRx : public SecretPattern {
 public:
  // The keyword before the password's: a machine, login or account and its
  // token, or `default`; white space or written line breaks between them.
  static constexpr std::string_view kPattern =
      R"(((?<![A-Za-z0-9_])(?:(?:machine|login|account)[ \t]+[^\s\\]+|default)(?:\s|\\[nrt])+password[ \t]+))"
      R"(("(?:[^"\\\n]|\\[^\n])+"|'(?:[^'\\\n]|\\+[^\\\n])+'|)"
      R"(\\"(?:[^"\\\n]|\\\\\\["\\]|\\\\[^"\\\n]|\\[^"\\\n])+\\"|)"
      R"("[^"\n]+"|'[^'\n]+'|\\"(?:[^"\\\n]|\\[^"\n])+\\"|[^\s"\\]+))";

  explicit NetrcPasswordRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, false, 3, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

class PgpassPasswordRx : public SecretPattern {
 public:
  // A line's fields begin after white space or a written line break; the
  // password is the last field, so that longer colon-separated lines (the
  // system's account files) are left alone.
  static constexpr std::string_view kPattern =
      R"(((?:(?<![^\s])|(?<=\\[nrt]))[^\s:\\]+:(?:[0-9]+|\*):[^\s:\\]+:[^\s:\\]+:)([^\s:"\\]+)(?![^\s\\]))";

  explicit PgpassPasswordRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, false, 3, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
