#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/shared.h"
#include "core/fs/watcher_heartbeat.h"
#include "recording/cursor/cursor_recorder_state.h"
#include "recording/cursor/cursor_rewrite_barrier.h"
#include "recording/cursor_rewrite_guard.h"
#include "recording/recorder_log.h"
#include "recording/vendor_drain_steps.h"
#include "recording/vendor_markers.h"

namespace drav {

// The transcript is rewritten in place: it is read through the rewrite
// guard, and nothing is read or sent while the session is quarantined or
// its rewrite barrier holds. The watcher's heartbeat counts as activity.
class CursorDrainSteps final : public VendorDrainSteps, private IGuardedTranscriptRead {
 public:
  // `markers` are the owner's and outlive the steps.
  CursorDrainSteps(const DrainStepParts& parts, const VendorRules& rules, CursorMarkers& markers)
      : VendorDrainSteps(parts, rules),
        markers_(markers),
        guard_(parts.source.session_id, markers, parts.log),
        state_(MakeShared<CursorRecorderState>()) {
    parts.state.vendor = state_;
  }
  bool Paused() const override {
    const std::string& id = parts_.source.session_id;
    return markers_.IsQuarantined(id) || markers_.BarrierPending(id, parts_.time.UtcNow(), CursorRewriteBarrier::kAge);
  }
  bool TailHeld() const override {
    const std::string& id = parts_.source.session_id;
    if (!markers_.IsQuarantined(id)) return false;
    parts_.log.Log(recorder_log::kLogTailQuarantined, id);
    return true;
  }
  std::optional<std::reference_wrapper<IGuardedTranscriptRead>> GuardedRead() override {
    return std::ref(static_cast<IGuardedTranscriptRead&>(*this));
  }
  std::optional<json::DateTimeOffset> ReadHeartbeat() const override {
    const RecordingSource& source = parts_.source;
    std::optional<std::string> path = markers_.HeartbeatPath(source.agent_id.value_or(source.session_id));
    if (!path) return std::nullopt;
    return WatcherHeartbeat::Read(*path);
  }

 private:
  // The first pass and every 60th read the file from byte 0; the others
  // from the prior zone in front of the committed offset.
  boost::asio::awaitable<Result<std::optional<NewTranscriptLines>>> ReadAsync(bool final, CancelToken cancel) override;
  boost::asio::awaitable<bool> VerifyTailAsync(CancelToken cancel) override;
  // The committed offset moves past the lines up to `next_line`; the
  // checkpoint follows it, from this pass's bytes.
  void Commit(int32_t next_line) override;
  void Seek(int64_t offset) override { state_->byte_offset = offset; }
  // Quarantines the session.
  void FrontierBeyondTranscript(int32_t line) override;
  void OnRewriteDetected();

  // What a pass read: the file from `start` to its length then.
  struct Pass {
    std::string bytes;
    int64_t start = 0;
    int64_t offset = 0;      // the committed offset the pass read from
    int32_t first_line = 0;  // the line number at `offset`
  };

  CursorMarkers& markers_;
  CursorRewriteGuard guard_;
  const Shared<CursorRecorderState> state_;
  std::optional<Pass> pass_;
  int32_t passes_ = 0;
};

}  // namespace drav
