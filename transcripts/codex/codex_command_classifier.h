#pragma once

// Files a Codex shell command under what it does to the workspace, when that
// can be shown from the command text alone: reading one file, searching, or
// listing files. Anything else (an unknown program in any segment, a
// redirection, a shell wrapper other than a plain "bash -c"/"zsh -lc" with
// one script) is left unclassified; callers count that as an execution.
// Nothing is run and the file system is never touched. All operations are
// pure and linear in the command's length.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

struct CodexCommandHint {
  // "read", "search" or "list_files".
  std::optional<std::string> type;
  // read: the file as written; search: the path operand; list_files: the
  // directory operand.
  std::optional<std::string> path;
  // read only: the file's short display name.
  std::optional<std::string> name;
  // search only: the pattern operand.
  std::optional<std::string> query;

  bool operator==(const CodexCommandHint&) const = default;
  // "CodexCommandHint { Type = read, Path = a, Name = a, Query =  }".
  std::string ToString() const;
};

std::ostream& operator<<(std::ostream& out, const CodexCommandHint& hint);

struct ShellTokenizer {
  // Words with their quotes removed; "|", "||", "&&" and ";" as tokens of
  // their own, and ";" for every line break. Never fails: an unclosed
  // quote runs to the end.
  static std::vector<std::string> Split(std::string_view text);
};

struct CodexCommandClassifier {
  static std::optional<CodexCommandHint> Classify(const std::optional<std::string_view>& command);
  // The segment only shapes or prints output ("wc", "sort", a sed that is no
  // line-range read, a display-only xargs, ...).
  static bool IsFormattingHelper(std::span<const std::string> segment);
};

}  // namespace drav
