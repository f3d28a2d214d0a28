#pragma once

// Whether the latest turn of a Codex subagent's rollout has completed, read
// from the rollout's lines as they come.

#include <string_view>

namespace drav {

class CodexSubagentTurnTracker {
 public:
  // "event_msg" with payload type "task_complete" completes the turn;
  // "task_started", or any "response_item", starts one. Other lines, and
  // lines that are not JSON, change nothing.
  void Observe(std::string_view line);

  bool TurnComplete() const { return turn_complete_; }
  // Set by the housekeeping once it reported the subagent's stop; never
  // cleared.
  bool StopPosted() const { return stop_posted_; }
  void SetStopPosted() { stop_posted_ = true; }

 private:
  bool turn_complete_ = false;
  bool stop_posted_ = false;
};

}  // namespace drav
