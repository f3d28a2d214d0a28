#pragma once

// What the recorder keeps of a Codex transcript: its tool calls in flight
// and, for a subagent's transcript, the subagent's turn, whose end lets the
// side work post the subagent's stop.

#include "core/harness/codex/codex_subagent_turn_tracker.h"
#include "core/recording/vendor_recorder_state.h"
#include "recording/tool_call_tracking.h"

namespace drav {

struct CodexRecorderState final : VendorRecorderState {
  bool SubagentStopDue() const override {
    return subagent_turn.TurnComplete() && !subagent_turn.StopPosted() && pending_tool_calls.empty();
  }
  void SubagentStopPosted() override { subagent_turn.SetStopPosted(); }

  ToolCallSet pending_tool_calls;
  CodexSubagentTurnTracker subagent_turn;
};

}  // namespace drav
