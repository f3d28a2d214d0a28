#pragma once

// A secret-named key with its quoted string value inside JSON text, with
// plain quotes or with quotes escaped by a backslash, or inside a Python
// dictionary in single quotes, the value up to its unescaped closing quote:
// in plain quotes a backslash escapes the unit after it; in escaped quotes,
// as a JSON string's text holds the document, \\\" is an escaped quote of
// the value, \\\\ an escaped backslash, and a backslash before anything
// but a quote a JSON escape. "auth" alone is the credential member of a
// Docker or registry configuration. A value that only names a secret kept
// elsewhere (NamesReferenceAt: `"${DB_PASSWORD}"`) stays.

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

class JsonKeySecretRx : public SecretPattern {
 public:
  // The two quote kinds are two branches that number their groups alike.
  static constexpr std::string_view kPattern =
      R"((?|((?:\\"|")(?:[^"\\]*(?:secrets?|tokens?|passwords?|passwd|pwd|api[-_.]?keys?|private[-_.]?keys?|)"
      R"(credentials?|client[-_.]?secrets?|access[-_.]?keys?|auth[-_.]?tokens?)[^"\\]*|)"
      R"((?-i:[A-Z0-9_]*(?:KEYS?|PASS))|auth)(?:\\"|")[ \t]*:[ \t]*(?:\\"|")))"
      R"((?!(?:\\?"|')?(?:\$[A-Za-z_{(]|\{\{|\{[A-Za-z_][A-Za-z0-9_.]*\}|`)|os\.environ|(?-i:None)(?![\w.])|[A-Za-z_][A-Za-z0-9_.]*\(["'\\A-Za-z_)])()"
      R"((?<=\\")(?:[^"\\]|\\\\\\["\\]|\\\\[^"\\]|\\[^"\\])++|(?<!\\")(?:[^"\\]|\\[\s\S])++))"
      R"(((?:\\"|")|$)|)"
      R"(('(?:[^'\\]*(?:secrets?|tokens?|passwords?|passwd|pwd|api[-_.]?keys?|private[-_.]?keys?|)"
      R"(credentials?|client[-_.]?secrets?|access[-_.]?keys?|auth[-_.]?tokens?)[^'\\]*|)"
      R"((?-i:[A-Z0-9_]*(?:KEYS?|PASS))|auth)'[ \t]*:[ \t]*'))"
      R"((?!(?:\\?"|')?(?:\$[A-Za-z_{(]|\{\{|\{[A-Za-z_][A-Za-z0-9_.]*\}|`)|os\.environ|(?-i:None)(?![\w.])|[A-Za-z_][A-Za-z0-9_.]*\(["'\\A-Za-z_)])((?:[^'\\\n]|\\+[^\\\n])+|[^'\n]+)(')))";

  explicit JsonKeySecretRx(std::chrono::milliseconds timeout) : SecretPattern(kPattern, true, 4, timeout) {}
  bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const override;
};

}  // namespace drav
