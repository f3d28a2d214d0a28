#pragma once

// Marker files the recorder keeps for two vendors: Cursor's heartbeat,
// quarantine and barrier files under the configuration root, and the end
// marker beside an OpenCode transcript. Written 0600 in 0700 folders through
// the atomic writer; an id that is not a plain file name has no marker.
//
// The daemon keeps one CursorMarkers for its recorders and its spool drain:
// it also remembers every session it quarantined, so a session whose marker
// could not be written stays quarantined while the daemon runs (and the
// write is tried again whenever the session is asked about).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/contracts/cursor/cursor_marker_records.h"
#include "recording/recording_source.h"

namespace drav {

class CursorMarkers {
 public:
  static constexpr std::string_view kHeartbeatFolder = "cursor-heartbeat";
  static constexpr std::string_view kQuarantineFolder = "cursor-quarantine";
  static constexpr std::string_view kBarrierFolder = "cursor-barrier";

  // `clock` and `log` outlive the object. Safe to call from any thread.
  CursorMarkers(ConfigRoot root, const Clock& clock, RecorderLog& log);

  // None for an id that is not a plain file name.
  std::optional<std::string> HeartbeatPath(std::string_view id) const;
  std::optional<std::string> QuarantinePath(std::string_view session_id) const;
  std::optional<std::string> BarrierPath(std::string_view session_id) const;
  // The marker file exists (whatever it holds), or this object quarantined
  // the session; then a missing marker is written again.
  bool IsQuarantined(std::string_view session_id) const;
  // Keeps an existing readable marker (the first reason stays, also the
  // first given here); each failure to write goes to the log.
  void Quarantine(std::string_view session_id, std::string_view reason) const;
  // None when the file is missing, unreadable or not a marker.
  std::optional<CursorQuarantineMarker> ReadMarker(std::string_view session_id) const;
  bool BarrierPending(std::string_view session_id, std::chrono::system_clock::time_point now,
                      std::chrono::nanoseconds max_age) const;

 private:
  std::optional<std::string> PathIn(std::string_view folder, std::string_view id) const;
  // Writes the marker unless a readable one is there; called under `mutex_`.
  void WriteMarker(std::string_view session_id, std::string_view reason) const;

  ConfigRoot root_;
  const Clock& clock_;
  RecorderLog& log_;
  // The sessions quarantined here, each with its first reason; the lock
  // also keeps marker writes one at a time.
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string, std::less<>> quarantined_;
};

struct CursorAppendOnlyProbe {
  // The first `previous_length` bytes of `bytes` still hash to
  // `previous_hash` (false when the new length or the bytes fall short).
  static bool PrefixStable(std::string_view previous_hash, int64_t previous_length, int64_t new_length,
                           std::string_view bytes);
};

struct OpenCodeSessionHeartbeat {
  // The transcript path with its extension replaced by `extension`.
  static std::string SiblingPath(const std::string& transcript_path, std::string_view extension);
  // "<transcript>.ended" holds `now` as a heartbeat; a write that fails is
  // passed over, as is a marker that cannot be removed.
  static void MarkEnded(const std::string& transcript_path, std::chrono::system_clock::time_point now);
  static void ClearEnded(const std::string& transcript_path);
};

}  // namespace drav
