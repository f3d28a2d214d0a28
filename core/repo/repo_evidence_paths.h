#pragma once

// The absolute file paths that the tool calls of a Claude Code transcript
// line name, each marked as a change or a read. Nothing here touches the file
// system.

#include <string>
#include <string_view>
#include <vector>

namespace drav {

enum class RepoEvidenceKind {
  kMutation = 0,  // the tool changes the file
  kRead = 1,      // the tool only reads it
};

struct RepoEvidencePath {
  std::string path;
  RepoEvidenceKind kind = RepoEvidenceKind::kMutation;
  bool operator==(const RepoEvidencePath&) const = default;
};

struct RepoEvidencePaths {
  // The paths of an assistant line's "tool_use" elements (in
  // "message.content", else a top-level "content") for the tools that name
  // one: Edit, MultiEdit, Write, NotebookEdit change it; Read, Glob, Grep read
  // it. Only lexically absolute paths count. Never fails: a line that is not
  // JSON, or a member of an unexpected kind, ends the reading with the pairs
  // found before it.
  static std::vector<RepoEvidencePath> ExtractClaudePaths(std::string_view line);
  // "/…", "\\…", or a drive letter with ":" and a separator ("C:\…", "C:/…").
  static bool IsLexicallyAbsolute(std::string_view path);
  // The text before the last "/" or "\"; empty when there is neither.
  static std::string_view DirectoryOf(std::string_view path);
};

}  // namespace drav
