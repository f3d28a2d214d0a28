#include "recording/recorder_end_checks.h"

#include <optional>

#include "core/fs/watcher_heartbeat.h"
#include "recording/idle_end.h"
#include "recording/recorder_log.h"
#include "recording/tool_call_tracking.h"
#include "transcripts/copilot/copilot_shutdown.h"

namespace drav {

bool RecorderEndChecks::CopilotShutdownSettled(const std::vector<std::string>& drained) {
  const RecordingSource& source = parts_.source;
  WatchState& state = parts_.state;
  if (!CopilotShutdown::TracksCopilotShutdown(source.vendor, source.agent_id, parts_.transcript_path)) return false;
  const auto now = parts_.time.UtcNow();
  state.copilot_shutdown_mark =
      CopilotShutdown::CopilotShutdownAfter(state.copilot_shutdown_mark, drained, now, state.copilot_shutdown_since);
  if (!CopilotShutdown::CopilotShutdownSettled(state.copilot_shutdown_mark, now)) return false;
  parts_.log.Log(recorder_log::kLogShutdownEnd,
                 std::chrono::duration_cast<std::chrono::seconds>(now - *state.copilot_shutdown_mark).count());
  return true;
}

bool RecorderEndChecks::IdleEnded(std::chrono::nanoseconds idle_window) {
  const RecordingSource& source = parts_.source;
  const WatchState& state = parts_.state;
  const std::string& vendor = source.vendor;
  const std::string& transcript_path = parts_.transcript_path;
  std::optional<json::DateTimeOffset> heartbeat;
  if (vendor == "cursor") {
    if (auto path = parts_.markers.HeartbeatPath(source.agent_id.value_or(source.session_id))) {
      heartbeat = WatcherHeartbeat::Read(*path);
    }
  } else if (vendor == "opencode") {
    heartbeat = WatcherHeartbeat::Read(OpenCodeSessionHeartbeat::SiblingPath(transcript_path, ".heartbeat"));
  }
  std::optional<WatchState::TimePoint> heartbeat_at;
  if (heartbeat) {
    heartbeat_at = WatchState::TimePoint(std::chrono::duration_cast<WatchState::TimePoint::duration>(
        std::chrono::nanoseconds(heartbeat->ToUnixNanos())));
  }
  const auto now = parts_.time.UtcNow();
  IdleEnd::Facts facts;
  facts.main_transcript = !source.agent_id.has_value();
  facts.real_turn = state.real_turn_seen;
  facts.last_activity = IdleEnd::ResolveCursorIdleClock(vendor, state.last_activity_at, heartbeat_at);
  facts.now = now;
  facts.idle_window = idle_window;
  if (vendor == "antigravity") {
    facts.tool_in_flight = state.antigravity_pending_tool_calls >= 1;
  } else if (vendor == "claude") {
    facts.tool_in_flight = !state.claude_pending_tool_calls.empty();
  } else if (vendor == "copilot") {
    facts.tool_in_flight = ToolCallTracking::CopilotToolInFlight(state, now);
  } else {
    facts.tool_in_flight = !state.codex_pending_tool_calls.empty();
  }
  facts.paused_total = state.idle_allowance;
  facts.live_signal = vendor == "copilot" ? state.copilot_tool_tracking : vendor == "opencode" && heartbeat.has_value();
  if (!IdleEnd::ShouldEndOnIdle(vendor, facts)) return false;
  parts_.log.Log(recorder_log::kLogIdleEnd, vendor,
                 std::chrono::duration_cast<std::chrono::minutes>(idle_window).count());
  if (vendor == "opencode" && parts_.drain.TranscriptAllowed(transcript_path)) {
    OpenCodeSessionHeartbeat::MarkEnded(transcript_path, now);
  }
  return true;
}

}  // namespace drav
