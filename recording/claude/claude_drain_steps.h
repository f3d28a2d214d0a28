#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/base/shared.h"
#include "recording/claude/claude_recorder_state.h"
#include "recording/tool_call_tracking.h"
#include "recording/vendor_drain_steps.h"

namespace drav {

// A subagent's transcript keeps its pending tool calls; the side work
// follows a main session's repositories in the state the steps put in the
// watch state.
class ClaudeDrainSteps final : public VendorDrainSteps {
 public:
  ClaudeDrainSteps(const DrainStepParts& parts, const VendorRules& rules) : VendorDrainSteps(parts, rules) {
    parts.state.vendor = MakeShared<ClaudeRecorderState>();
  }
  bool SpoolsTranscriptPath() const override { return true; }
  void ObserveRead(std::span<const std::string_view> lines) override {
    if (Main()) return;
    for (std::string_view line : lines) ToolCallTracking::UpdateClaudePendingToolCalls(pending_tool_calls_, line);
  }
  void AddReplayConsumers(std::vector<TranscriptReplayConsumer>& consumers) override {
    if (!Main()) consumers.push_back(ToolCallTracking::ClaudePendingToolCallsReplay(pending_tool_calls_));
  }
  bool ToolInFlight(TimePoint /*now*/) const override { return !pending_tool_calls_.empty(); }

 private:
  ToolCallSet pending_tool_calls_;
};

}  // namespace drav
