#pragma once

// The marker files a daemon keeps beside its lock in the daemons directory.
// Each is replaced as a whole, so a reader sees the old or the new content.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/json/json.h"
#include "core/store/daemon_store.h"

namespace drav {

// `<name>.version`: the running daemon's version text, alone, without a line
// end. Written once the lock is taken.
struct DaemonVersionMarker {
  // Creates the daemons directory when missing.
  static Result<void> Write(const DaemonStore& store, std::string_view name, std::string_view version);
};

// `<name>.recording`: present (holding "recording", mode 0600) while the daemon
// records hosted Claude Code sessions. Never stops the daemon: failures are
// swallowed and the daemon runs on without the marker.
struct DaemonRecordingMarker {
  static void Sync(const DaemonStore& store, std::string_view name, bool recording);
  static void Delete(const DaemonStore& store, std::string_view name);
};

// `<name>.restart-pending`: a restart queued after an update. It survives a
// crash, so a later daemon or the command-line tool sees the queued restart.
struct DaemonRestartMarker {
  static constexpr std::string_view kSelfDetected = "self-detected";
  static constexpr std::string_view kTurnBoundary = "turn-boundary";
  static constexpr std::string_view kWhenIdle = "when-idle";

  std::optional<std::string> running_version;
  std::string reason;
  json::DateTimeOffset queued_at;

  // Waits for the running turns to end ("self-detected", "turn-boundary").
  bool WaitsForTurns() const { return reason == kSelfDetected || reason == kTurnBoundary; }
  // Waits until no agent runs ("when-idle").
  bool WaitsForNoAgents() const { return reason == kWhenIdle; }

  bool operator==(const DaemonRestartMarker&) const = default;
  static constexpr auto kJson = json::Record(
      "DaemonRestartMarker", json::Member("running_version", &DaemonRestartMarker::running_version),
      json::Member("reason", &DaemonRestartMarker::reason),
      json::Member("queued_at", &DaemonRestartMarker::queued_at));

  // Creates the daemons directory when missing.
  static Result<void> Write(const DaemonStore& store, std::string_view name, const DaemonRestartMarker& marker);
  // Failures, a missing file included, are swallowed.
  static void Delete(const DaemonStore& store, std::string_view name);
};

}  // namespace drav
