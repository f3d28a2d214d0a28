#pragma once

#include <optional>

#include "core/fs/watcher_heartbeat.h"
#include "recording/vendor_drain_steps.h"
#include "recording/vendor_markers.h"

namespace drav {

// The session's heartbeat beside its transcript shows it live, and its idle
// end is marked there.
class OpenCodeDrainSteps final : public VendorDrainSteps {
 public:
  using VendorDrainSteps::VendorDrainSteps;
  bool SpoolsTranscriptPath() const override { return true; }
  std::optional<json::DateTimeOffset> ReadHeartbeat() const override {
    return WatcherHeartbeat::Read(OpenCodeSessionHeartbeat::SiblingPath(parts_.transcript_path, ".heartbeat"));
  }
  bool LiveSignal(bool heartbeat_seen) const override { return heartbeat_seen; }
  bool MarksIdleEnd() const override { return true; }
  void ClearIdleEnd() override { OpenCodeSessionHeartbeat::ClearEnded(parts_.transcript_path); }
  void MarkIdleEnd(TimePoint now) override { OpenCodeSessionHeartbeat::MarkEnded(parts_.transcript_path, now); }
};

}  // namespace drav
