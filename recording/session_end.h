#pragma once

// A session end the daemon declares itself: its reason, whether it is
// posted at all, and the end-hook body it posts.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct RecordedSource;

// What a post of a session end came to.
enum class SessionEndDelivery {
  // The server took it, or it is safely in the hook spool for the next drain.
  kDelivered = 0,
  // Refused with a status not worth retrying; dropped.
  kRejected = 1,
  // Neither posted nor spooled.
  kLost = 2,
};

// The run that ends a session: stamped on the body when known.
struct SessionEndRun {
  std::optional<std::string> agent_host_id;
  std::optional<std::string> daemon_epoch;
  bool operator==(const SessionEndRun&) const = default;
};

struct SessionEnd {
  // The reason of the first condition that holds, in this order:
  // "parent_exited", "crew_finished", "parent_dead_ceiling", "idle_timeout",
  // "session_shutdown"; none when none holds.
  static std::optional<std::string_view> DecideEndReason(bool parent_exited, bool crew_finished,
                                                         bool parent_dead_ceiling, bool idle_timeout,
                                                         bool session_shutdown);

  // 1 when the session is held elsewhere (follow the holder); 2 when a
  // source with a session id is given and `check` says yes for it; else 0
  // (post the end).
  template <typename Check>
  static int DecideSessionEnd(bool held_elsewhere, const RecordedSource* source, const Check& check);

  // The synthetic end-hook body as compact JSON: "session_id",
  // "transcript_path", "cwd" ("" without one), "hook_event_name"
  // ("session_end"), "reason", "ended_at" (round-trip form with offset),
  // then "agent_host_id" and "daemon_epoch" when known.
  static std::string ParentExitEndBody(std::string_view session_id, std::string_view transcript_path,
                                       const std::optional<std::string>& cwd, std::string_view reason,
                                       std::chrono::system_clock::time_point ended_at, const SessionEndRun& run);
};

template <typename Check>
int SessionEnd::DecideSessionEnd(bool held_elsewhere, const RecordedSource* source, const Check& check) {
  if (held_elsewhere) return 1;
  if (source != nullptr && check(*source)) return 2;
  return 0;
}

}  // namespace drav
