#pragma once

// Finds a Claude Code transcript again after Claude Code moved its session
// to another project folder of its projects directory.

#include <optional>
#include <string>

namespace drav {

struct ClaudeTranscriptMove {
  // The project folder of an absolute transcript path: the folder holding
  // it, or for a file in a "subagents" folder the folder two levels above.
  static std::optional<std::string> ProjectFolderOf(const std::string& path);
  // The same path relative to the project folder, looked for in every
  // folder of the projects directory: the regular file (not a link) with the
  // latest last-write time, the first found on a tie, as its real path; none
  // when there is none or the search fails. Candidates are resolved and must
  // stay inside the projects directory.
  static std::optional<std::string> Find(const std::string& path);
};

}  // namespace drav
