#pragma once

// What the recorder keeps of a Copilot transcript: its tool calls in flight,
// a VS Code chat's usage lines, the marker of a CLI session moved from a
// chat, and the shutdown event that ends a CLI session.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/harness/copilot/copilot_local_usage_state.h"
#include "recording/tool_call_tracking.h"

namespace drav {

struct CopilotRecorderState {
  using TimePoint = std::chrono::system_clock::time_point;

  // Tool calls started and not yet finished, while `tool_tracking` (a main
  // transcript's calls are tracked).
  ToolCallSet pending_tool_calls;
  bool tool_tracking = false;
  // A VS Code chat: the usage lines from its chat log, made once its log is
  // found.
  std::shared_ptr<CopilotLocalUsageState> local_usage;
  bool move_marker_staged = false;
  bool move_marker_sent = false;
  TimePoint move_next_lookup_at{};
  // Unmatched lookups of a matchable moved history so far.
  int32_t move_lookup_count = 0;
  // The transcript's first line was examined, and is a moved session's start.
  bool moved_checked = false;
  bool moved = false;
  // The CLI: when a trailing "session.shutdown" was first seen, and when the
  // recorder connected (a shutdown written before then is an earlier run's).
  std::optional<TimePoint> shutdown_mark;
  TimePoint shutdown_since{};
};

}  // namespace drav
