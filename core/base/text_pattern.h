#pragma once

// A compiled PCRE2 pattern (UTF-8, Unicode classes) with a bounded match
// budget. Patterns written for a .NET-style engine (named groups, lookarounds,
// backreferences, lazy quantifiers) compile unchanged.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

class TextPattern {
 public:
  struct Options {
    bool ignore_case = false;
  };

  // Compiles `pattern`; an invalid pattern is a programming error and aborts.
  explicit TextPattern(std::string_view pattern);
  // Compiles a pattern that comes from outside; none when it does not
  // compile.
  static std::unique_ptr<TextPattern> TryCompile(std::string_view pattern);
  TextPattern(std::string_view pattern, Options options);
  ~TextPattern();
  TextPattern(const TextPattern&) = delete;
  TextPattern& operator=(const TextPattern&) = delete;

  // Byte offsets of one match and of its groups; a group that did not take
  // part is std::nullopt.
  struct Match {
    struct Span {
      size_t begin = 0;
      size_t end = 0;
    };
    std::vector<std::optional<Span>> groups;  // [0] is the whole match

    std::optional<std::string> Group(std::string_view subject, size_t index) const;
  };

  // The first match at or after byte `start`, or none (also when the subject
  // is not valid UTF-8 or the match budget runs out).
  std::optional<Match> Find(std::string_view subject, size_t start = 0) const;
  // Every non-overlapping match, left to right.
  std::vector<Match> FindAll(std::string_view subject) const;
  // The number of a named group; aborts when the name does not exist.
  size_t GroupNumber(std::string_view name) const;

 private:
  friend std::string ReplaceMatches(const TextPattern& pattern, std::string_view subject, std::string_view replacement);
  // Calls visit(ovector, pair_count) for every non-overlapping match, left
  // to right, without a record per match.
  template <class Visit>
  void ForEachMatch(std::string_view subject, Visit&& visit) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `subject` with every non-overlapping match of `pattern` replaced by
// `replacement` (taken literally).
std::string ReplaceMatches(const TextPattern& pattern, std::string_view subject, std::string_view replacement);

}  // namespace drav
