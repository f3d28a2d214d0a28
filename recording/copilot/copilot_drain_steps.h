/*
 * Supplies the Copilot-specific steps of a drain, working on one recorder state that the methods
 * share. Lines read update the pending tool calls, and AddLinesAsync may append usage or a move
 * marker to the batch. What was appended is settled only in Delivered, and Rewound takes that back
 * so it can be sent again. Connected restarts the shutdown watch that EndSettled evaluates.
 */
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/harness/copilot/copilot_paths.h"
#include "recording/copilot/copilot_local_usage.h"
#include "recording/copilot/copilot_move_marker.h"
#include "recording/copilot/copilot_recorder_state.h"
#include "recording/copilot/copilot_tool_calls.h"
#include "recording/recorder_log.h"
#include "recording/tool_call_tracking.h"
#include "recording/vendor_drain_steps.h"
#include "transcripts/copilot/copilot_shutdown.h"

namespace drav {

// A main transcript's pending tool calls; its usage (a VS Code chat's from
// its log) or the marker of a chat that moved; a CLI session ends once its
// shutdown event has settled. A main transcript, or a VS Code chat, shows the
// session live.
class CopilotDrainSteps final : public VendorDrainSteps {
 public:
  // `vscode_workspace_storage_dirs` outlive the steps.
  CopilotDrainSteps(const DrainStepParts& parts, const VendorRules& rules,
                    const std::vector<std::string>& vscode_workspace_storage_dirs)
      : VendorDrainSteps(parts, rules), vscode_workspace_storage_dirs_(vscode_workspace_storage_dirs) {
    // Decided once, here: the flag gates the reading, the replay and the live signal, so a
    // subagent's transcript keeps its pending set empty.
    state_.tool_tracking = Main();
  }
  void ObserveRead(std::span<const std::string_view> lines) override {
    if (!state_.tool_tracking) return;
    for (std::string_view line : lines)
      ToolCallTracking::UpdateCopilotPendingToolCalls(state_.pending_tool_calls, line);
  }
  // Lines and their numbers are handed on together, since an appended line needs its entry in
  // both. A transcript gets either local usage or the move marker, not both.
  boost::asio::awaitable<void> AddLinesAsync(std::vector<std::string>& lines, std::vector<int32_t>& numbers) override {
    if (!Main()) co_return;
    if (CopilotPaths::IsVsCodeLocalTranscript(parts_.transcript_path)) {
      co_await CopilotLocalUsage::AppendAsync(state_, lines, numbers, parts_.transcript_path, parts_.source.session_id,
                                              parts_.parse_log);
    } else {
      co_await CopilotMoveMarker::AppendAsync(parts_.state, state_, lines, numbers, parts_.transcript_path,
                                              parts_.source.session_id, vscode_workspace_storage_dirs_,
                                              parts_.time.UtcNow(), parts_.log);
    }
  }
  // Usage is committed only when the delivery was complete, while a staged marker moves to sent
  // with either value. Without a staged marker the sent flag stays as it is.
  void Delivered(bool complete) override {
    if (complete && state_.local_usage) state_.local_usage->Commit();
    if (state_.move_marker_staged) {
      state_.move_marker_sent = true;
      state_.move_marker_staged = false;
    }
  }
  // A new connection starts the watch afresh: the earlier mark is dropped, and the new start time
  // is what EndSettled passes on when it looks for a shutdown.
  void Connected() override {
    state_.shutdown_since = parts_.time.UtcNow();
    state_.shutdown_mark.reset();
  }
  // Clears what Delivered had settled, so that the marker and the usage can be added again. The
  // lookup time and count go back to their initial values too, which frees the next lookup from
  // the earlier schedule.
  void Rewound() override {
    state_.move_marker_sent = false;
    state_.move_next_lookup_at = {};
    state_.move_lookup_count = 0;
    if (state_.local_usage) state_.local_usage->ForgetSent();
  }
  void AddReplayConsumers(std::vector<TranscriptReplayConsumer>& consumers) override {
    if (!state_.tool_tracking) return;
    // Uses the same update as ObserveRead, so replayed and newly read lines build the set by one
    // rule. The callback captures this, so the consumer must not outlive the steps.
    consumers.push_back(TranscriptReplayConsumer{.window_only = false, .on_line = [this](std::string_view line) {
                                                   ToolCallTracking::UpdateCopilotPendingToolCalls(
                                                       state_.pending_tool_calls, line);
                                                   return false;
                                                 }});
  }
  // The last activity and the current time count as well as the pending set, so the answer can
  // change without a new line.
  bool ToolInFlight(TimePoint now) const override {
    return CopilotToolCalls::InFlight(state_.pending_tool_calls, parts_.state.last_activity_at, now);
  }
  bool LiveSignal(bool /*heartbeat_seen*/) const override {
    return state_.tool_tracking || CopilotPaths::IsVsCodeLocalTranscript(parts_.transcript_path);
  }
  bool EndSettled(const std::vector<std::string>& drained) override {
    const RecordingSource& source = parts_.source;
    if (!CopilotShutdown::TracksCopilotShutdown(source.vendor, source.agent_id, parts_.transcript_path)) return false;
    const auto now = parts_.time.UtcNow();
    // The mark is kept between calls, so a shutdown drained earlier can settle in a later call. It
    // is updated before the test, and one reading of the clock serves the update, the test and the
    // logged age.
    state_.shutdown_mark =
        CopilotShutdown::CopilotShutdownAfter(state_.shutdown_mark, drained, now, state_.shutdown_since);
    if (!CopilotShutdown::CopilotShutdownSettled(state_.shutdown_mark, now)) return false;
    // The mark is dereferenced here, which relies on an empty mark never counting as settled. The
    // age is cut to whole seconds: 5.9 seconds are logged as 5.
    parts_.log.Log(recorder_log::kLogShutdownEnd,
                   std::chrono::duration_cast<std::chrono::seconds>(now - *state_.shutdown_mark).count());
    return true;
  }

 private:
  const std::vector<std::string>& vscode_workspace_storage_dirs_;
  CopilotRecorderState state_;
};

}  // namespace drav
