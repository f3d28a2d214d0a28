#pragma once

// The on-disk identity of a hosted agent's process, kept so that a later
// daemon can recognise the process even after its pid was reused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/json/json.h"

namespace drav {

enum class PidIdentityKind { kPresent = 0, kIdentityUnavailable = 1 };
constexpr auto JsonEnum(PidIdentityKind) {
  return json::Enum("PidIdentityKind", json::EnumName(PidIdentityKind::kPresent, "Present"),
                    json::EnumName(PidIdentityKind::kIdentityUnavailable, "IdentityUnavailable"));
}

struct AgentPidRecord {
  std::string agent_id;
  int32_t pid = 0;
  // Null only in a damaged file; "" when the runtime had no start token.
  std::optional<std::string> start_identity;
  // Any integer reads so that Validate can name an unknown one.
  PidIdentityKind identity_kind = PidIdentityKind::kPresent;
  std::string kind;  // the LaunchKind member name
  std::string vendor;
  std::optional<std::string> flow_run_id;
  std::optional<std::string> flow_role;
  std::string daemon_id;
  std::string daemon_epoch;  // the daemon's configured epoch
  json::DateTimeOffset spawned_at;

  // The first check the record fails, as an Error whose code names the
  // check ("no_agent_id", "null_start_identity", "unknown_identity_kind",
  // "inconsistent_identity"), whose message is the warning to log and whose
  // subject is `path`.
  std::optional<Error> Validate(std::string_view path) const;

  bool operator==(const AgentPidRecord&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "AgentPidRecord", json::Member("agent_id", &AgentPidRecord::agent_id), json::Member("pid", &AgentPidRecord::pid),
      json::Member("start_identity", &AgentPidRecord::start_identity),
      json::Member("identity_kind", &AgentPidRecord::identity_kind), json::Member("kind", &AgentPidRecord::kind),
      json::Member("vendor", &AgentPidRecord::vendor), json::Member("flow_run_id", &AgentPidRecord::flow_run_id),
      json::Member("flow_role", &AgentPidRecord::flow_role), json::Member("daemon_id", &AgentPidRecord::daemon_id),
      json::Member("daemon_epoch", &AgentPidRecord::daemon_epoch),
      json::Member("spawned_at", &AgentPidRecord::spawned_at));
};

// Reads a record file's text and checks it. A failure is an Error as
// Validate describes, or "unparseable" when the text is not a record.
Result<AgentPidRecord> ReadAgentPidRecord(std::string_view text, std::string_view path);

}  // namespace drav
