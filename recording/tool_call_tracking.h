#pragma once

// The tool calls a transcript shows as started and not yet finished, for
// Claude Code (subagent transcripts), Codex and Copilot: while one is in
// flight the idle rule never ends the session. Each update parses one line
// and never fails: a line of another shape, or no JSON, changes nothing.

#include <set>
#include <string>
#include <string_view>

#include "recording/transcript_replay.h"

namespace drav {

class CodexSubagentTurnTracker;

using ToolCallSet = std::set<std::string, std::less<>>;

struct ToolCallTracking {
  static void UpdateClaudePendingToolCalls(ToolCallSet& pending, std::string_view line);
  static void UpdateCodexPendingToolCalls(ToolCallSet& pending, std::string_view line);
  static void UpdateCopilotPendingToolCalls(ToolCallSet& pending, std::string_view line);

  // True for vendor "claude" and a subagent's transcript (one with an agent id).
  static bool TracksClaudeToolCalls(std::string_view vendor, bool main_transcript);

  // Window-only replay consumers that never report themselves done.
  static TranscriptReplayConsumer ClaudePendingToolCallsReplay(ToolCallSet& pending);
  // Codex: the calls, and the subagent's turn when `feed_turn_tracker`.
  static TranscriptReplayConsumer CodexWatcherStateReplay(ToolCallSet& pending, CodexSubagentTurnTracker& subagent_turn,
                                                          bool feed_turn_tracker);
};

}  // namespace drav
