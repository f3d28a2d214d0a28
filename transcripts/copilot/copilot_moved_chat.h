#pragma once

// A VS Code chat moved to the Copilot CLI: the session begins with a
// "session.start" whose producer is "vscode-copilot-migration", replays the
// chat's history and goes on after a "session.resume". This finds the one
// VS Code local chat that holds the same first prompt sent at the same
// millisecond, and writes the "drav.vscode_moved_from" line that links the
// two. It keeps no state; unreadable VS Code files make a workspace not
// match, never a failure. Blocking (it reads files): run it on the pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/values.h"

namespace drav {

struct CopilotMovedChat {
  static constexpr std::string_view kMigrationProducer = "vscode-copilot-migration";

  struct History {
    std::optional<std::string> cwd;
    std::optional<int64_t> first_prompt_at_ms;
    std::optional<std::string> first_prompt;
    // 0-based index in the file of the first "session.resume" line.
    int32_t resume_line = 0;
    std::optional<std::string> resume_id;
    // 1970-01-01T00:00:00Z when the line's time does not parse.
    json::DateTimeOffset resumed_at{json::DateTimeOffset::kUnixEpochTicks, 0};

    bool Matchable() const { return cwd && !cwd->empty() && first_prompt_at_ms && first_prompt; }
    bool operator==(const History&) const = default;
  };

  struct LocalChatLookup {
    std::optional<std::string> found;
    bool operator==(const LocalChatLookup&) const = default;
  };

  static bool IsMoved(std::string_view line);
  static bool IsResume(std::string_view line, std::string_view id);
  // None for a session that was not moved, or whose resume line is not
  // written yet.
  static std::optional<History> Read(const std::vector<std::string>& lines);
  static LocalChatLookup FindLocalChat(const std::vector<std::string>& storage_directories, const History& history);
  // The chat-session logs of the workspaces open on `cwd`, storage
  // directories in order.
  static std::vector<std::string> ChatLogsFor(const std::vector<std::string>& storage_directories,
                                              std::string_view cwd);
  // The workspace of this workspace.json has `cwd` as its folder (the
  // first folder of a multi-root workspace file).
  static bool OpenOn(const std::string& workspace_json_path, std::string_view cwd);
  // The local path of an absolute file: URI, percent-escapes decoded.
  static std::optional<std::string> LocalPath(std::string_view uri);
  // Both made absolute, one trailing separator dropped, compared ignoring
  // case.
  static bool SamePath(std::string_view a, std::string_view b);
  static std::string Marker(std::string_view session_id, std::string_view local_chat_id,
                            const json::DateTimeOffset& resumed_at);
};

}  // namespace drav
