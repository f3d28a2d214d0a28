#pragma once

// The state one transcript recorder keeps for its transcript while it
// records, shared with its housekeeping and the vendors' parsers. It has no
// lock: its users take turns under the recorder's discipline.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/harness/codex_subagent_turn_tracker.h"
#include "core/recording/transcript_line_index.h"
#include "core/recording/transcript_line_map.h"

namespace drav {

struct WatchState {
  // Transcript lines processed so far: the acknowledged line cursor.
  int32_t lines_processed = 0;
  // Cursor transcripts only: the byte offset at which line `lines_processed`
  // starts, moved in lock step with it.
  int64_t byte_offset = 0;
  TranscriptLineIndex line_index;
  // Kept for rewritable (Copilot) transcripts only.
  std::optional<TranscriptLineMap> line_map;

  // Tool calls started and not yet finished (ids compared exactly).
  std::set<std::string, std::less<>> claude_pending_tool_calls;
  std::set<std::string, std::less<>> codex_pending_tool_calls;
  std::set<std::string, std::less<>> copilot_pending_tool_calls;
  // Copilot tool calls are tracked for this transcript (a main transcript).
  bool copilot_tool_tracking = false;
  // When the transcript last showed activity; the idle clock.
  std::chrono::system_clock::time_point last_activity_at{};

  CodexSubagentTurnTracker codex_subagent_turn;
};

}  // namespace drav
