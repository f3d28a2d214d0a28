#pragma once

// The Gemini CLI keeps each session's chat log as
// <tmp folder>/<project>/chats/session-*.jsonl, one JSON record a line, the
// first of them naming the session ("sessionId").

#include <optional>
#include <string>
#include <string_view>

#include "core/harness/claude/claude_subagent_files.h"

namespace drav {

struct GeminiChatLogs {
  // The session id the log's first non-blank line names; none when that
  // line is not a JSON object with a string "sessionId", the log has no
  // such line, or it cannot be read.
  static std::optional<std::string> SessionIdOf(const std::string& path);

  // A chat log a terminal session hands to the daemon, checked for its
  // place: only a regular file owned by this user whose real path is
  // <real tmp_dir>/<project>/chats/session-*.jsonl. A link that leads out of
  // the tmp folder is refused. The project is the folder holding "chats".
  // Which session it is, SessionIdOf tells.
  static std::optional<HandedTranscript> Locate(const std::string& path, const std::string& tmp_dir);
};

}  // namespace drav
