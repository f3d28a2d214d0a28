#pragma once

// The chat logs of the subagents a Gemini CLI session invokes: each lies in
// a folder named after the parent session's id, beside the parent's log, and
// the parent's log names each invocation as an "invoke_agent" tool call
// whose agentId is the child log's name. Every call reads the parent's log
// afresh; a missing or unreadable file gives nothing.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace drav {

struct GeminiSubagentDiscovery {
  // The string `sessionId` of the first non-blank line, else none.
  static std::optional<std::string> ReadParentSessionId(const std::string& transcript_path);
  // The "*.jsonl" files directly in the child folder, in listing order;
  // empty without a session id that is a plain file name or without the
  // folder. A failure while listing is an error.
  static Result<std::vector<std::string>> EnumerateSubagentFiles(const std::string& transcript_path);
  // Agent id to agent name of every "invoke_agent" call, a later call
  // winning; reading stops at the first line that is not JSON.
  static std::map<std::string, std::string> ResolveAgentTypes(const std::string& transcript_path);
};

}  // namespace drav
