#include "recording/session_end.h"

#include "core/base/round_trip_time.h"
#include "core/json/codec.h"
#include "core/json/json.h"

namespace drav {

namespace {

struct EndBodyRecord {
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  std::string hook_event_name;
  std::string reason;
  std::string ended_at;
  std::optional<std::string> agent_host_id;
  std::optional<std::string> daemon_epoch;
  static constexpr auto kJson = json::Record(
      "SessionEndBody", json::Member("session_id", &EndBodyRecord::session_id),
      json::Member("transcript_path", &EndBodyRecord::transcript_path), json::Member("cwd", &EndBodyRecord::cwd),
      json::Member("hook_event_name", &EndBodyRecord::hook_event_name),
      json::Member("reason", &EndBodyRecord::reason), json::Member("ended_at", &EndBodyRecord::ended_at),
      json::Member("agent_host_id", &EndBodyRecord::agent_host_id).OmitWhenNull(),
      json::Member("daemon_epoch", &EndBodyRecord::daemon_epoch).OmitWhenNull());
};

}  // namespace

std::optional<std::string_view> SessionEnd::DecideEndReason(bool parent_exited, bool crew_finished,
                                                            bool parent_dead_ceiling, bool idle_timeout,
                                                            bool session_shutdown) {
  if (parent_exited) return "parent_exited";
  if (crew_finished) return "crew_finished";
  if (parent_dead_ceiling) return "parent_dead_ceiling";
  if (idle_timeout) return "idle_timeout";
  if (session_shutdown) return "session_shutdown";
  return std::nullopt;
}

std::string SessionEnd::ParentExitEndBody(std::string_view session_id, std::string_view transcript_path,
                                          const std::optional<std::string>& cwd, std::string_view reason,
                                          std::chrono::system_clock::time_point ended_at, const SessionEndRun& run) {
  const EndBodyRecord body{std::string(session_id),   std::string(transcript_path), cwd.value_or(""),
                           "session_end",             std::string(reason),          FormatRoundTripUtc(ended_at),
                           run.agent_host_id,         run.daemon_epoch};
  Result<std::string> text = json::Write(body);
  return text ? std::move(*text) : std::string();
}

}  // namespace drav
