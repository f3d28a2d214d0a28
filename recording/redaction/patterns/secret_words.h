#pragma once

// The alternation of secret words that several families share, matched
// ignoring case (k also as U+212A):
//   secrets?|tokens?|passwords?|passwd|pwd|api[-_.]?keys?|private[-_.]?keys?|
//   credentials?|client[-_.]?secrets?|access[-_.]?keys?|auth[-_.]?tokens?
// The environment-variable family writes the same words with "_?" as the
// only separator.

#include <cstddef>
#include <string_view>

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

enum class WordSeparators : uint8_t {
  kHyphenUnderscoreDot,  // [-_.]?
  kUnderscore,           // _?
};

// Calls `found(end)` for every way the alternation matches at `pos`, in the
// order a backtracking engine tries them (alternatives as written, optional
// parts present first), until `found` returns true. Returns whether it did.
template <class Found>
bool ForEachSecretWord(Text16 text, size_t pos, WordSeparators separators, Found found) {
  if (pos >= text.size()) return false;
  auto is_separator = [&](size_t at) {
    if (at >= text.size()) return false;
    const char16_t c = text[at];
    return separators == WordSeparators::kUnderscore ? c == u'_' : (c == u'-' || c == u'_' || c == u'.');
  };
  // word, then an optional "s", present first.
  auto plural = [&](size_t at, std::string_view word) {
    if (!FoldEqualsAt(text, at, word)) return false;
    const size_t end = at + word.size();
    if (end < text.size() && FoldEquals(text[end], 's') && found(end + 1)) return true;
    return found(end);
  };
  // head, an optional separator (present first), then tail with an optional "s".
  auto compound = [&](std::string_view head, std::string_view tail) {
    if (!FoldEqualsAt(text, pos, head)) return false;
    const size_t after = pos + head.size();
    if (is_separator(after) && plural(after + 1, tail)) return true;
    return plural(after, tail);
  };
  const char16_t c = text[pos];
  switch (c < 0x80 ? (c | 0x20) : 0) {
    case 's':
      return plural(pos, "secret");
    case 't':
      return plural(pos, "token");
    case 'p':
      return plural(pos, "password") || (FoldEqualsAt(text, pos, "passwd") && found(pos + 6)) ||
             (FoldEqualsAt(text, pos, "pwd") && found(pos + 3)) || compound("private", "key");
    case 'a':
      return compound("api", "key") || compound("access", "key") || compound("auth", "token");
    case 'c':
      return plural(pos, "credential") || compound("client", "secret");
    default:
      return false;
  }
}

// Whether the two units at `pos` can begin a secret word, ignoring case:
// most text fails here, before any word is compared.
inline bool CanBeginSecretWord(Text16 text, size_t pos) {
  const char16_t first = text[pos];
  const char16_t second = text[pos + 1];
  const char16_t next = second < 0x80 ? (second | 0x20) : 0;
  switch (first < 0x80 ? (first | 0x20) : 0) {
    case 's':
      return next == u'e';
    case 't':
      return next == u'o';
    case 'p':
      return next == u'a' || next == u'w' || next == u'r';
    case 'a':
      return next == u'p' || next == u'c' || next == u'u';
    case 'c':
      return next == u'r' || next == u'l';
    default:
      return false;
  }
}

// Whether one of the secret words occurs anywhere in [from, to). The
// deadline is checked at each position whose two units can begin a word.
inline bool ContainsSecretWord(Text16 text, size_t from, size_t to, WordSeparators separators,
                               MatchDeadline* deadline = nullptr) {
  const Text16 part = text.substr(0, to);
  for (size_t pos = from; pos + 3 <= to; ++pos) {
    if (!CanBeginSecretWord(part, pos)) continue;
    if (deadline != nullptr) deadline->Check();
    if (ForEachSecretWord(part, pos, separators, [](size_t) { return true; })) return true;
  }
  return false;
}

}  // namespace drav
