#pragma once

// Values after a secret-named key with a colon (YAML-style) and after a
// secret word standing alone in prose (labelled). The key may have blanks
// before its colon and must have some after it; a quoted value ("...",
// '...', or \"...\" as a JSON string's text holds it) goes whole, its
// quotes too, up to its unescaped closing quote. A value that only names a
// secret kept elsewhere (NamesReferenceAt: `${DB_PASSWORD}`,
// `"{{ vault_db_password }}"`) stays.

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

class YamlStyleSecretRx : public SecretPattern {
 public:
  static constexpr std::string_view kPattern =
      R"(((?:secrets?|tokens?|passwords?|passwd|pwd|api[-_.]?keys?|private[-_.]?keys?|credentials?|)"
      R"(client[-_.]?secrets?|access[-_.]?keys?|auth[-_.]?tokens?)[\w.\-]*[ \t]*:[ \t]+))"
      R"((?!(?:\\?"|')?(?:\$[A-Za-z_{(]|\{\{|\{[A-Za-z_][A-Za-z0-9_.]*\}|`)|os\.environ|(?-i:None)(?![\w.])|[A-Za-z_][A-Za-z0-9_.]*\(["'\\A-Za-z_)])()"
      R"("(?:[^"\\\n]|\\[^\n]){8,}"|'(?:[^'\\\n]|\\+[^\\\n]){8,}'|)"
      R"(\\"(?:[^"\\\n]|\\\\\\["\\]|\\\\[^"\\\n]|\\[^"\\\n]){8,}\\"|)"
      R"("[^"\n]{8,}"|'[^'\n]{8,}'|\\"(?:[^"\\\n]|\\[^"\n]){8,}\\"|[^\s"\\]{8,}))";

  explicit YamlStyleSecretRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, true, 3, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

class LabeledSecretRx : public SecretPattern {
 public:
  static constexpr std::string_view kPattern =
      R"(\b((?:secrets?|tokens?|passwords?|passwd|pwd|api[-_.]?keys?|private[-_.]?keys?|credentials?|)"
      R"(client[-_.]?secrets?|access[-_.]?keys?|auth[-_.]?tokens?)\b[ \t]+))"
      R"((?!(?:\\?"|')?(?:\$[A-Za-z_{(]|\{\{|\{[A-Za-z_][A-Za-z0-9_.]*\}|`)|os\.environ|(?-i:None)(?![\w.])|[A-Za-z_][A-Za-z0-9_.]*\(["'\\A-Za-z_)])([^\s"\\]{16,}))";

  explicit LabeledSecretRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, true, 3, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
