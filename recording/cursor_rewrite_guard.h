#pragma once

// The guard of one Cursor transcript against rewrites in place: hashes of
// what was read (the last new range, and the 4096 bytes in front of the
// checkpoint offset) are checked again on later reads. A failed check is
// logged as "cursor_transcript_rewrite_detected: session <id> zone=<zone> —
// <detail>", quarantines the session with that reason and answers false.
// Loop-only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "recording/recording_source.h"
#include "recording/vendor_markers.h"

namespace drav {

class CursorRewriteGuard {
 public:
  static constexpr int64_t kWindow = 4096;

  struct Checkpoint {
    int64_t offset = 0;
    int64_t length = 0;
    std::string sha256;  // lower-case hex
    bool operator==(const Checkpoint&) const = default;
  };
  struct PriorZone {
    std::string sha256;  // lower-case hex
    int64_t offset = 0;
    bool operator==(const PriorZone&) const = default;
  };

  // `clock` and `log` outlive the guard.
  CursorRewriteGuard(ConfigRoot config, std::string session_id, const Clock& clock, RecorderLog& log);

  // Fails (zone "shrink") when the file now ends before the frontier.
  bool VerifyNotShrunk(int64_t snapshot_end, int64_t byte_frontier);
  // With a prior zone: the hash of the snapshot's bytes from the later of
  // (zone offset − 4096, 0, snapshot start) to the earlier of (zone
  // offset, snapshot end); "" without one.
  std::string HashPriorZone(std::string_view snapshot, int64_t snapshot_start) const;
  // True without a prior zone or when `hash` reproduces it.
  bool VerifyPriorZone(std::string_view hash);
  void RecordNewRangeRead(int64_t offset, int64_t length, std::string_view bytes);
  // The last new range read again at `offset`: as long and hashing alike.
  bool VerifyNewRange(std::string_view reread, int64_t offset, int64_t expected_length);
  // The whole prefix of `length` bytes still hashes to `hash`.
  bool VerifyFullPrefix(std::string_view hash, int64_t length, std::string_view reread);

  const std::optional<Checkpoint>& last_checkpoint() const { return last_checkpoint_; }
  // Cleared when the cursor is seeded again.
  void ClearCheckpoint() { last_checkpoint_.reset(); }
  const std::optional<PriorZone>& prior_zone() const { return prior_zone_; }
  void SetPriorZone(std::optional<PriorZone> zone) { prior_zone_ = std::move(zone); }

 private:
  bool Fail(std::string_view zone, const std::string& detail);

  std::string session_id_;
  RecorderLog& log_;
  CursorMarkers markers_;
  std::optional<Checkpoint> last_checkpoint_;
  std::optional<PriorZone> prior_zone_;
};

}  // namespace drav
