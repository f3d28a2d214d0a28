#pragma once

// Where Claude Code keeps a session's transcript, and how the daemon finds
// the transcript of a hosted agent: by its session id when the launch pinned
// or resumes one, else the newly written transcript whose recorded working
// directory is the agent's. Claude Code writes <session id>.jsonl into a
// per-project directory named after the working directory, under the
// "projects" directory of its configuration home.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/harness/claude/claude_paths.h"

namespace drav {

struct SessionTranscriptFile {
  std::string session_id;
  std::string path;
  bool operator==(const SessionTranscriptFile&) const = default;
};

class SessionTranscriptLocator {
 public:
  // A candidate counts as new when written no more than this before the
  // launch.
  static constexpr std::chrono::seconds kNewEnoughSlack{5};
  // At most this many lines of a candidate are looked at, and at most this
  // many bytes read from it.
  static constexpr size_t kMaxLines = 50;
  static constexpr size_t kMaxReadBytes = 4 * 1024 * 1024;

  enum class Match { kMatch, kMismatch, kUnknown };

  // The transcript of a session (a GUID in any common notation): first in
  // `project_dir`, else in exactly one other project directory beside it
  // (two are ambiguous: none). The session id found is the canonical one.
  static std::optional<SessionTranscriptFile> TryLocateSession(const std::string& project_dir,
                                                           std::string_view session_id);
  // The first new transcript in `project_dir` whose first lines record
  // `cwd`. Candidates that can never match (no session id in the name, or
  // another working directory) join `excluded`, which the caller keeps
  // between polls; a candidate without a recorded directory yet is left for
  // a later poll. The session id found is 32 lower-case hex digits.
  static std::optional<SessionTranscriptFile> TryLocateWinner(const std::string& project_dir, std::string_view cwd,
                                                          std::chrono::system_clock::time_point since,
                                                          std::set<std::string>* excluded);

  // 32 lower-case hex digits from "<guid>.jsonl", none otherwise.
  static std::optional<std::string> SessionIdFromFileName(std::string_view path);
  static bool IsNewEnough(std::chrono::system_clock::time_point created, std::chrono::system_clock::time_point written,
                          std::chrono::system_clock::time_point since);
  static Match MatchTranscript(const std::vector<std::string>& lines, std::string_view cwd);
  // The first lines of a file (a UTF-8 byte-order mark dropped), bounded as
  // above; empty when it cannot be read.
  static std::vector<std::string> ReadFirstLines(const std::string& path);
};

}  // namespace drav
