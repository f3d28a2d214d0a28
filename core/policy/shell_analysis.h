#pragma once

// Shell command lines as approval rules see them. The analyser splits a
// command into simple commands when nothing in it can make the shell run
// something other than what its words say; it never runs or expands
// anything. The lexer gives the rough words of a command the analyser
// refused, for deny and ask rules only. A token pattern is the parsed form of
// one command pattern of a rule.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

// The words of one simple command, quotes removed.
struct ShellSegment {
  std::vector<std::string> argv;
  bool operator==(const ShellSegment&) const = default;
};

struct ShellAnalysis {
  // True with at least one segment; false (and no segments) when the
  // command was refused.
  bool analyzed = false;
  std::vector<ShellSegment> segments;
  bool operator==(const ShellAnalysis&) const = default;
};

struct ShellCommandAnalyzer {
  // Accepts plain words, single- and double-quoted strings and the
  // separators ";", "|" and "&&". Expansions, substitutions, redirections,
  // subshells, globs, background jobs, comments, leading assignments,
  // reserved words, nested interpreters (a word naming a shell or eval, in
  // any case, also with an extension) and "env --split-string" refuse the
  // whole command.
  static ShellAnalysis Analyze(std::string_view command);
};

struct ShellFragmentLexer {
  // Words separated by Unicode white space; quotes removed (in double quotes
  // \" and \\ are escapes, outside quotes a backslash escapes any
  // character); operators stay inside words. Empty words are
  // dropped; an unterminated quote gives no words at all.
  static std::vector<std::string> Lex(std::string_view text);
};

struct ShellTokenPattern {
  // Glob patterns, one per word.
  std::vector<std::string> tokens;
  // The pattern ended in a lone "*": any further words.
  bool has_rest_token = false;

  bool operator==(const ShellTokenPattern&) const = default;

  // Pieces of `text` split at spaces; none when no piece is left.
  static std::optional<ShellTokenPattern> Parse(std::string_view text);

  // From the first word: as many words as tokens (at least as many with a
  // rest token), each matching its token.
  bool MatchesAllow(const std::vector<std::string>& argv) const;
  // Any run of consecutive words matching the tokens in order; with `exact`
  // from the first word as MatchesAllow. The first token also matches a
  // path's last name ("rm" matches "/bin/rm" and "./rm").
  bool MatchesRestrictive(const std::vector<std::string>& argv, bool exact) const;
};

}  // namespace drav
