#pragma once

// Assignments with blanks around the equals sign, as TOML and INI files and
// most programs write them (`api_key = "…"`, `SECRET_KEY = …`, `pass = …`),
// to a name that holds a secret word no letter follows (`tokenizer` is no
// secret), an upper-case name ending in KEY, KEYS or PASS, or `pass` alone. The name, the equals sign and the blanks
// stay; the value goes: a quoted one whole, up to its unescaped closing
// quote, a bare one to the end of its line. A comparison (`==`, `!=`, `<=`,
// `>=`) is not an assignment, and a value that refers to a secret kept
// elsewhere stays (NamesReferenceAt), as does one an earlier family has
// already replaced. A name may follow a line break written as JSON text
// does (\n). Without blanks the shell-style family takes the
// assignment.

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

class SpacedAssignmentSecretRx : public SecretPattern {
 public:
  static constexpr std::string_view kPattern =
      R"(((?:(?<![\w.\-])|(?<=\\[nrt]))(?:[\w.\-]*(?:secrets?|tokens?|passwords?|passwd|pwd|api[-_.]?keys?|private[-_.]?keys?|)"
      R"(credentials?|client[-_.]?secrets?|access[-_.]?keys?|auth[-_.]?tokens?)(?![A-Za-z])[\w.\-]*|)"
      R"((?-i:[A-Z0-9_]*(?:KEYS?|PASS))|pass)(?:[ \t]+=(?!=)[ \t]*|=(?!=)[ \t]+)))"
      R"((?![ \t]*(?:(?:\\?"|')?(?:\$[A-Za-z_{(]|\{\{|\{[A-Za-z_][A-Za-z0-9_.]*\}|`)|os\.environ|(?-i:None)(?![\w.])|[A-Za-z_][A-Za-z0-9_.]*\(["'\\A-Za-z_)]|\[REDACTED\])))"
      R"(("(?:[^"\\\n]|\\[^\n])+"|'(?:[^'\\\n]|\\+[^\\\n])+'|)"
      R"(\\"(?:[^"\\\n]|\\\\\\["\\]|\\\\[^"\\\n]|\\[^"\\\n])+\\"|)"
      R"("[^"\n]+"|'[^'\n]+'|\\"(?:[^"\\\n]|\\[^"\n])+\\"|[^\s"\\](?:[^\r\n"\\]*[^\s"\\])?))";

  explicit SpacedAssignmentSecretRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, true, 3, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
