#pragma once

// The matcher side shared by every secret pattern family: UTF-16 text, the
// dialect's character classes and case folding, the per-operation match
// deadline, and replace-all with "$1"/"$3" templates. Each family writes its
// own matcher (a step-by-step procedure over char16_t that gives what a
// backtracking engine gives for its pattern) on top of these.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "core/async/clock_read_countdown.h"

namespace drav {

using Text16 = std::u16string_view;

inline constexpr char16_t kKelvinSign = 0x212A;

// A pattern operation ran past its match time-out.
class MatchTimeoutError : public std::runtime_error {
 public:
  MatchTimeoutError() : std::runtime_error("A secret pattern ran past its match time-out.") {}
};

// The deadline of one pattern operation: the time of its first step plus
// the family's match time-out. Check() is called at every start position
// that passes a family's test of a unit or two (a matcher that searches for
// its colon or equals sign checks at each one found) and every backtracking
// step; the clock is read at the first check and then every kStepsPerRead
// checks.
class MatchDeadline {
 public:
  static constexpr int kStepsPerRead = 64;

  MatchDeadline(const Clock& clock, std::chrono::milliseconds timeout) : clock_(clock), timeout_(timeout) {}

  void Check() {
    if (countdown_.Due()) Read();
  }

 private:
  void Read();

  const Clock& clock_;
  std::chrono::milliseconds timeout_;
  Clock::SteadyTime deadline_{};
  bool started_ = false;
  ClockReadCountdown countdown_{kStepsPerRead};
};

// White space of the dialect (\s): exactly U+0009 to U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
inline bool IsSpace16(char16_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Word characters (\w): ASCII letters, digits and "_"; above U+007F the
// categories Lu, Ll, Lt, Lm, Lo, Mn, Nd and Pc.
bool IsWord16(char16_t c);
// The same for \b, where U+200C and U+200D also count.
inline bool IsBoundaryWord16(char16_t c) { return c == 0x200C || c == 0x200D || IsWord16(c); }

// A blank: space or tab.
inline bool IsBlank16(char16_t c) { return c == u' ' || c == u'\t'; }

inline bool IsAsciiLetter16(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
inline bool IsAsciiDigit16(char16_t c) { return c >= u'0' && c <= u'9'; }
inline bool IsAsciiAlnum16(char16_t c) { return IsAsciiLetter16(c) || IsAsciiDigit16(c); }

// Whether unit `c` matches pattern character `p` (an ASCII lower-case
// letter or any other ASCII character) under the dialect's ignore case:
// a letter matches both ASCII cases, and k also U+212A; nothing else folds.
inline bool FoldEquals(char16_t c, char p) {
  if (p >= 'a' && p <= 'z') {
    if (c < 0x80) return (c | 0x20) == p;
    return p == 'k' && c == kKelvinSign;
  }
  return c == static_cast<unsigned char>(p);
}

// Whether `word` (lower-case ASCII) stands at `pos` of `text`, ignoring case.
inline bool FoldEqualsAt(Text16 text, size_t pos, std::string_view word) {
  if (pos > text.size() || text.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (!FoldEquals(text[pos + i], word[i])) return false;
  }
  return true;
}

// Whether `word` stands at `pos` exactly.
inline bool EqualsAt(Text16 text, size_t pos, std::string_view word) {
  if (pos > text.size() || text.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (text[pos + i] != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

// The first unit `c` (ASCII) at or after `from`, or npos, through the byte
// search: a byte equal to `c` in either half of a unit, and the unit tells.
inline size_t FindAscii(Text16 text, char16_t c, size_t from) {
  const char* const bytes = reinterpret_cast<const char*>(text.data());
  const size_t size = text.size() * sizeof(char16_t);
  for (size_t at = from * sizeof(char16_t); at < size;) {
    const void* found = std::memchr(bytes + at, static_cast<char>(c), size - at);
    if (found == nullptr) return Text16::npos;
    const size_t offset = static_cast<size_t>(static_cast<const char*>(found) - bytes);
    if (text[offset / sizeof(char16_t)] == c) return offset / sizeof(char16_t);
    at = offset + 1;
  }
  return Text16::npos;
}

// The first position at or after `from` where `word` (ASCII) stands, or npos.
inline size_t FindAsciiWord(Text16 text, std::string_view word, size_t from) {
  for (size_t at = FindAscii(text, static_cast<unsigned char>(word[0]), from); at != Text16::npos;
       at = FindAscii(text, static_cast<unsigned char>(word[0]), at + 1)) {
    if (EqualsAt(text, at, word)) return at;
  }
  return Text16::npos;
}

// `$`: the end of the text, or just before a line feed that ends it.
inline bool IsEndAnchor(Text16 text, size_t pos) {
  return pos == text.size() || (pos + 1 == text.size() && text[pos] == u'\n');
}

// The first position at or after `from` whose unit is not in the class.
template <class InClass>
size_t SkipWhile(Text16 text, size_t from, InClass in_class) {
  while (from < text.size() && in_class(text[from])) ++from;
  return from;
}

// A quoted value at `at`, as the assignment and key-name families take one:
// a double or single quote, at least `min_content` units that `in_content`
// holds, and the same quote again, on one line; or the escaped form a JSON
// string's text holds, \" and at least `min_content` content units and \"
// again. Where `in_content` holds a backslash, a backslash escapes what
// follows it, so that the value runs to its unescaped closing quote (a
// shell's "ab\"cd", a $'ab\'cd', and their JSON text \"ab\\\"cd\" and
// 'ab\\'cd'); a value that closes only that way is tried first, and the
// first quote again after it. A single quote after any run of backslashes
// is content, since the same text may be decoded or JSON text. For a class
// C that pattern reads
//   "C{n,}"|'C{n,}'|\\"(?:C|\\[^"\n]){n,}\\"
// with the quotes, the backslash and the line feed taken out of C; for
// C = AnyUnit16 (kAnyQuotedValue):
//   "(?:[^"\\\n]|\\[^\n]){n,}"|'(?:[^'\\\n]|\\+[^\\\n]){n,}'|
//   \\"(?:[^"\\\n]|\\\\\\["\\]|\\\\[^"\\\n]|\\[^"\\\n]){n,}\\"|
//   "[^"\n]{n,}"|'[^'\n]{n,}'|\\"(?:[^"\\\n]|\\[^"\n]){n,}\\"
// `found(end)` is called with the end after each closing quote the
// alternatives reach, in their order, until it returns true.
template <class InContent, class Found>
bool ForEachQuotedValueEnd(Text16 text, size_t at, size_t min_content, InContent in_content, Found found) {
  if (at >= text.size()) return false;
  const char16_t quote = text[at];
  const bool escapes = in_content(u'\\');
  if (quote == u'"' || quote == u'\'') {
    if (escapes) {
      size_t units = 0;
      size_t pos = at + 1;
      while (pos < text.size() && text[pos] != quote && text[pos] != u'\n') {
        if (text[pos] == u'\\') {
          // "…" takes one escaped unit; '…' a run of backslashes and a unit.
          size_t next = pos + 1;
          if (quote == u'\'') next = SkipWhile(text, pos, [](char16_t c) { return c == u'\\'; });
          if (next >= text.size() || text[next] == u'\n' || (quote == u'\'' && text[next] == u'\\')) break;
          pos = next + 1;
        } else {
          ++pos;
        }
        ++units;
      }
      if (pos < text.size() && text[pos] == quote && units >= min_content && found(pos + 1)) return true;
    }
    const size_t end = SkipWhile(text, at + 1, [&](char16_t c) { return c != quote && c != u'\n' && in_content(c); });
    if (end - (at + 1) < min_content || end >= text.size() || text[end] != quote) return false;
    return found(end + 1);
  }
  if (quote != u'\\' || at + 1 >= text.size() || text[at + 1] != u'"') return false;
  if (escapes) {
    // JSON text of a value with escapes: \\\" and \\\\ are an escaped
    // quote and backslash, \\ and a unit an escaped unit, \ and a unit
    // one JSON escape.
    auto at_unit = [&](size_t i) { return i < text.size() ? text[i] : u'\n'; };
    size_t units = 0;
    for (size_t pos = at + 2; pos < text.size(); ++units) {
      const char16_t c = text[pos];
      if (c == u'"' || c == u'\n') break;
      if (c != u'\\') {
        ++pos;
        continue;
      }
      const char16_t second = at_unit(pos + 1);
      if (second == u'"') {
        if (units >= min_content && found(pos + 2)) return true;
        break;
      }
      if (second == u'\n') break;
      if (second != u'\\') {
        pos += 2;
        continue;
      }
      const char16_t third = at_unit(pos + 2);
      if (third == u'\\' && (at_unit(pos + 3) == u'"' || at_unit(pos + 3) == u'\\')) {
        pos += 4;
      } else if (third != u'"' && third != u'\\' && third != u'\n') {
        pos += 3;
      } else {
        break;
      }
    }
  }
  size_t units = 0;
  for (size_t pos = at + 2; pos < text.size(); ++units) {
    const char16_t c = text[pos];
    if (c == u'\\' && pos + 1 < text.size() && text[pos + 1] == u'"') {
      return units >= min_content && found(pos + 2);
    }
    if (c == u'\\') {
      const char16_t escaped = pos + 1 < text.size() ? text[pos + 1] : u'\n';
      if (!in_content(c) || escaped == u'\n') return false;
      pos += 2;
    } else {
      if (c == u'"' || c == u'\n' || !in_content(c)) return false;
      ++pos;
    }
  }
  return false;
}

// The first end ForEachQuotedValueEnd reaches, or npos.
template <class InContent>
size_t QuotedValueEnd(Text16 text, size_t at, size_t min_content, InContent in_content) {
  size_t end = Text16::npos;
  ForEachQuotedValueEnd(text, at, min_content, in_content, [&](size_t e) {
    end = e;
    return true;
  });
  return end;
}

// Any unit: the content of a quoted value that holds anything on its line.
inline bool AnyUnit16(char16_t) { return true; }

// Whether the value at `at` only refers to a secret kept elsewhere, so that
// it stays: a shell variable ($NAME, ${NAME}), a command substitution
// ($(...) or a backquoted command), a template ({{ ... }}) or a format
// placeholder ({name}), in quotes or none; a call (getpass.getpass(),
// os.getenv("X"), read_secret(path)) or the process environment
// (os.environ) not in quotes;
// or Python's None. Every value family asks it, so that a value that only
// names its secret stays wherever it is written; a literal that merely
// holds a `$` (pa$$w0rd, hunter2$) begins with none of these. As a pattern
// (under ignore case) it reads kReferencePattern.
inline constexpr std::string_view kReferencePattern =
    R"((?:\\?"|')?(?:\$[A-Za-z_{(]|\{\{|\{[A-Za-z_][A-Za-z0-9_.]*\}|`)|os\.environ|(?-i:None)(?![\w.])|)"
    R"([A-Za-z_][A-Za-z0-9_.]*\(["'\\A-Za-z_)])";

inline bool NamesReferenceAt(Text16 text, size_t at) {
  if (at >= text.size()) return false;
  if (FoldEqualsAt(text, at, "os.environ")) return true;
  if (EqualsAt(text, at, "None") && (at + 4 >= text.size() || (!IsWord16(text[at + 4]) && text[at + 4] != u'.'))) {
    return true;
  }
  if (IsAsciiLetter16(text[at]) || text[at] == u'_') {
    const size_t end = SkipWhile(text, at, [](char16_t c) { return IsAsciiAlnum16(c) || c == u'_' || c == u'.'; });
    // A call's parentheses hold nothing, a name or a quoted argument, so
    // that a password like Summer(2024) is no call.
    if (end + 1 < text.size() && text[end] == u'(') {
      const char16_t arg = text[end + 1];
      if (arg == u')' || arg == u'"' || arg == u'\'' || arg == u'\\' || IsAsciiLetter16(arg) || arg == u'_')
        return true;
    }
  }
  if (EqualsAt(text, at, "\\\"")) {
    at += 2;
  } else if (text[at] == u'"' || text[at] == u'\'') {
    ++at;
  }
  if (at < text.size() && text[at] == u'`') return true;
  if (at + 1 >= text.size()) return false;
  const char16_t first = text[at];
  const char16_t next = text[at + 1];
  if (first == u'$')
    return IsAsciiLetter16(next) || next == u'_' || next == u'{' || next == u'(' || next == kKelvinSign;
  if (first != u'{') return false;
  if (next == u'{') return true;
  if (!IsAsciiLetter16(next) && next != u'_') return false;
  const size_t end = SkipWhile(text, at + 1, [](char16_t c) { return IsAsciiAlnum16(c) || c == u'_' || c == u'.'; });
  return end < text.size() && text[end] == u'}';
}

// One group of a match: [begin, end), or not taken part when begin is npos.
struct GroupSpan {
  size_t begin = std::u16string_view::npos;
  size_t end = std::u16string_view::npos;
  bool matched() const { return begin != std::u16string_view::npos; }
};

struct PatternMatch {
  size_t begin = 0;
  size_t end = 0;
  std::array<GroupSpan, 4> groups{};  // [0] is unused; groups 1 to 3
};

// One secret pattern family: its pattern text (for reference: the matcher is
// written for it), options, capture slots and match time-out. Immutable and
// shared by every thread; all state of an operation lives in the operation.
class SecretPattern {
 public:
  SecretPattern(std::string_view pattern, bool ignore_case, int capture_slots, std::chrono::milliseconds timeout)
      : pattern_(pattern), ignore_case_(ignore_case), capture_slots_(capture_slots), timeout_(timeout) {}
  virtual ~SecretPattern() = default;

  std::string_view pattern() const { return pattern_; }
  bool ignore_case() const { return ignore_case_; }
  int capture_slots() const { return capture_slots_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // The leftmost match that begins at or after `start`; the text before
  // `start` stays visible to look-behinds.
  virtual bool Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const = 0;

  // One existence operation.
  bool IsMatch(Text16 text, const Clock& clock) const;
  // One replace-all operation: false when nothing matched (`out` untouched),
  // else `out` holds the text with every match replaced by `replacement`
  // ("$1" and "$3" stand for groups 1 and 3).
  bool Replace(Text16 text, std::u16string_view replacement, const Clock& clock, std::u16string& out) const;

 private:
  std::string_view pattern_;
  bool ignore_case_;
  int capture_slots_;
  std::chrono::milliseconds timeout_;
};

}  // namespace drav
