#pragma once

// Claude Code keeps a session's subagent transcripts as
// <project folder>/<session id>/subagents/agent-<agent id>.jsonl, beside the
// session's own <session id>.jsonl.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

struct ClaudeSubagentFiles {
  // The transcript path without its extension, joined with "subagents".
  static std::string DirectoryOf(std::string_view transcript_path);
  // The "agent-*.jsonl" files directly in DirectoryOf, in listing order;
  // empty when the directory is missing or cannot be listed.
  static std::vector<std::string> Transcripts(std::string_view transcript_path);
  // Every "*.jsonl" file directly in DirectoryOf, sorted by name; empty
  // when the directory is missing or cannot be listed.
  static std::vector<std::string> AllTranscripts(std::string_view transcript_path);
  // The session directory of "…/<session>/subagents/agent-<agent id>.jsonl";
  // none for any other name or folder.
  static std::optional<std::string> SessionDirectoryOf(std::string_view subagent_path, std::string_view agent_id);
};

// A transcript path a terminal session hands to the daemon, checked: its
// real path and the Claude Code project directory holding the session.
struct HandedTranscript {
  std::string path;
  std::string project;
  bool operator==(const HandedTranscript&) const = default;

  // Only a regular file owned by this user whose real path ends in ".jsonl"
  // (exactly), names `session_id` (canonical form), and lies in a project
  // directory directly under the real `projects_root`; a link that leads
  // out of the root is refused.
  static std::optional<HandedTranscript> Locate(const std::string& path, std::string_view session_id,
                                                const std::optional<std::string>& subagent_id,
                                                const std::string& projects_root);
};

}  // namespace drav
