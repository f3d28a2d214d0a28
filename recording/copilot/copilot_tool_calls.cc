#include "recording/copilot/copilot_tool_calls.h"

namespace drav {

bool CopilotToolCalls::InFlight(const ToolCallSet& pending, std::chrono::system_clock::time_point last_activity,
                                std::chrono::system_clock::time_point now) {
  return !pending.empty() && now - last_activity < kInFlightLimit;
}

}  // namespace drav
