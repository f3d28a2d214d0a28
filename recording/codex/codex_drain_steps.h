#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/base/shared.h"
#include "recording/codex/codex_recorder_state.h"
#include "recording/tool_call_tracking.h"
#include "recording/vendor_drain_steps.h"

namespace drav {

// Pending tool calls; a subagent's turns; the acknowledged line for the
// hooks. The side work reads the subagent's turn from the watch state.
class CodexDrainSteps final : public VendorDrainSteps {
 public:
  CodexDrainSteps(const DrainStepParts& parts, const VendorRules& rules)
      : VendorDrainSteps(parts, rules), state_(MakeShared<CodexRecorderState>()) {
    parts.state.vendor = state_;
  }
  bool PublishesAckedLines() const override { return true; }
  void ObserveRead(std::span<const std::string_view> lines) override {
    for (std::string_view line : lines) {
      ToolCallTracking::UpdateCodexPendingToolCalls(state_->pending_tool_calls, line);
    }
    if (Main()) return;
    for (std::string_view line : lines) state_->subagent_turn.Observe(line);
  }
  void AddReplayConsumers(std::vector<TranscriptReplayConsumer>& consumers) override {
    consumers.push_back(
        ToolCallTracking::CodexWatcherStateReplay(state_->pending_tool_calls, state_->subagent_turn, !Main()));
  }
  bool ToolInFlight(TimePoint /*now*/) const override { return !state_->pending_tool_calls.empty(); }

 private:
  const Shared<CodexRecorderState> state_;
};

}  // namespace drav
