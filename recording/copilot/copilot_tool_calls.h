#pragma once

// Whether a Copilot session's pending tool calls still hold it open: a call
// that never finished stops counting once the transcript has not moved for
// the in-flight limit.

#include <chrono>

#include "recording/tool_call_tracking.h"

namespace drav {

struct CopilotToolCalls {
  static constexpr std::chrono::hours kInFlightLimit{4};

  // A pending call, and less than the limit since the last activity.
  static bool InFlight(const ToolCallSet& pending, std::chrono::system_clock::time_point last_activity,
                       std::chrono::system_clock::time_point now);
};

}  // namespace drav
