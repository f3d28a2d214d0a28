#include "recording/recorder_end_checks.h"

#include <optional>

#include "recording/idle_end.h"
#include "recording/recorder_log.h"

namespace drav {

bool RecorderEndChecks::EndSettled(const std::vector<std::string>& drained) {
  return parts_.drain.Steps().EndSettled(drained);
}

bool RecorderEndChecks::IdleEnded(std::chrono::nanoseconds idle_window) {
  const RecordingSource& source = parts_.source;
  const WatchState& state = parts_.state;
  VendorDrainSteps& steps = parts_.drain.Steps();
  const std::string& vendor = source.vendor;
  const std::optional<json::DateTimeOffset> heartbeat = steps.ReadHeartbeat();
  std::optional<WatchState::TimePoint> heartbeat_at;
  if (heartbeat) {
    heartbeat_at = WatchState::TimePoint(std::chrono::duration_cast<WatchState::TimePoint::duration>(
        std::chrono::nanoseconds(heartbeat->ToUnixNanos())));
  }
  const auto now = parts_.time.UtcNow();
  IdleEnd::Facts facts;
  facts.main_transcript = !source.agent_id.has_value();
  facts.real_turn = state.real_turn_seen;
  facts.last_activity = IdleEnd::ResolveIdleClock(vendor, state.last_activity_at, heartbeat_at);
  facts.now = now;
  facts.idle_window = idle_window;
  facts.tool_in_flight = steps.ToolInFlight(now);
  facts.paused_total = state.idle_allowance;
  facts.live_signal = steps.LiveSignal(heartbeat.has_value());
  if (!IdleEnd::ShouldEndOnIdle(vendor, facts)) return false;
  parts_.log.Log(recorder_log::kLogIdleEnd, vendor,
                 std::chrono::duration_cast<std::chrono::minutes>(idle_window).count());
  if (steps.MarksIdleEnd() && parts_.drain.TranscriptAllowed(parts_.transcript_path)) steps.MarkIdleEnd(now);
  return true;
}

}  // namespace drav
