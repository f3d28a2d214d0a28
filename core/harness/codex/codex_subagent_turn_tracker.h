#pragma once

// Whether the latest turn of a Codex subagent's rollout has completed, read
// from the rollout's lines as they come.

#include <chrono>
#include <optional>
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

  static constexpr std::chrono::minutes kDefaultStopGrace{5};
  // The quiet time after which a completed subagent counts as stopped, from
  // DRAV_CODEX_SUBAGENT_IDLE_MINUTES: a whole number of minutes, 0 or more
  // (white space around it and a sign allowed); anything else, or no value,
  // is kDefaultStopGrace.
  static std::chrono::minutes ResolveStopGrace(std::optional<std::string_view> text);
  // The grace's text as whole minutes from 0 (white space and a plus sign
  // allowed); none for anything else.
  static std::optional<std::chrono::minutes> ParseStopGrace(std::string_view text);

 private:
  bool turn_complete_ = false;
  bool stop_posted_ = false;
};

}  // namespace drav
