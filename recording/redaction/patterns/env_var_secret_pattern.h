#pragma once

// Shell-style assignments NAME=value to secret-looking variable names: the
// value goes, the name (inside a look-behind) stays. A quoted value ("...",
// '...', $'...', or \"...\" as a JSON string's text holds it) goes whole,
// its quotes too, up to its unescaped closing quote; an unquoted one runs to
// white space, a double quote or a backslash. `==` is a comparison, not an
// assignment, and a value that only names a secret kept elsewhere
// (NamesReferenceAt: `$(cat f)`, `"${PW}"`) stays.

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

class EnvVarSecretRx : public SecretPattern {
 public:
  static constexpr std::string_view kPattern =
      R"((?<=(?<![A-Za-z_])(?:[A-Z_]*(?:SECRETS?|TOKENS?|PASSWORDS?|PASSWD|PWD|API_?KEYS?|PRIVATE_?KEYS?|)"
      R"(CREDENTIALS?|CLIENT_?SECRETS?|ACCESS_?KEYS?|AUTH_?TOKENS?)[A-Z_]*|(?-i:[A-Z_]*(?:KEYS?|PASS))))=(?!=))"
      R"((?!(?:\\?"|')?(?:\$[A-Za-z_{(]|\{\{|\{[A-Za-z_][A-Za-z0-9_.]*\}|`)|os\.environ|(?-i:None)(?![\w.])|[A-Za-z_][A-Za-z0-9_.]*\(["'\\A-Za-z_)])"
      R"(("(?:[^"\\\n]|\\[^\n])+"|'(?:[^'\\\n]|\\+[^\\\n])+'|)"
      R"(\\"(?:[^"\\\n]|\\\\\\["\\]|\\\\[^"\\\n]|\\[^"\\\n])+\\"|)"
      R"("[^"\n]+"|'[^'\n]+'|\\"(?:[^"\\\n]|\\[^"\n])+\\"|)"
      R"(\$(?:'(?:[^'\\\n]|\\+[^\\\n])*'|'[^'\n]*')|[^\s"\\]+))";

  explicit EnvVarSecretRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, true, 2, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
