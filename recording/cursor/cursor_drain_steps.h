#pragma once

#include <optional>
#include <string>

#include "core/fs/watcher_heartbeat.h"
#include "recording/recorder_log.h"
#include "recording/vendor_drain_steps.h"
#include "recording/vendor_markers.h"

namespace drav {

// The transcript is rewritten in place: it is read through the rewrite
// guard, and nothing is read or sent while the session is quarantined or
// its rewrite barrier holds. The watcher's heartbeat counts as activity.
class CursorDrainSteps final : public VendorDrainSteps {
 public:
  using VendorDrainSteps::VendorDrainSteps;
  bool Paused() const override {
    const std::string& id = parts_.source.session_id;
    return parts_.markers.IsQuarantined(id) ||
           parts_.markers.BarrierPending(id, parts_.time.UtcNow(), kCursorBarrierAge);
  }
  bool TailHeld() const override {
    const std::string& id = parts_.source.session_id;
    if (!parts_.markers.IsQuarantined(id)) return false;
    parts_.log.Log(recorder_log::kLogTailQuarantined, id);
    return true;
  }
  bool GuardsRewrites() const override { return true; }
  std::optional<json::DateTimeOffset> ReadHeartbeat() const override {
    const RecordingSource& source = parts_.source;
    std::optional<std::string> path = parts_.markers.HeartbeatPath(source.agent_id.value_or(source.session_id));
    if (!path) return std::nullopt;
    return WatcherHeartbeat::Read(*path);
  }
};

}  // namespace drav
