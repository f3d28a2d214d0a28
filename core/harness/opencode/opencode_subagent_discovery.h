#pragma once

// Where an OpenCode session's subagents keep their transcripts (a directory
// named like the session's transcript, beside it) and which agent each one
// ran as. Nothing here fails: a missing or unreadable file gives the empty
// list or the default agent type.

#include <string>
#include <string_view>
#include <vector>

namespace drav {

struct OpenCodeSubagentDiscovery {
  static constexpr std::string_view kDefaultAgentType = "subagent";

  // <directory of the transcript>/<its file name without extension>.
  static std::string SubagentDir(std::string_view transcript_path);
  // The "*.jsonl" files directly in SubagentDir, sorted by name.
  static std::vector<std::string> EnumerateSubagentFiles(std::string_view transcript_path);
  // The "info"."agent" of the file's first line that has a non-empty one.
  static std::string ResolveAgentType(const std::string& file_path);
};

}  // namespace drav
