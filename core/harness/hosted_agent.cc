/*
 * Builds the name and value pairs that mark a process as hosted, and the short id derived from a
 * daemon's name. LaunchMarkers describes the session's kind and role, while DaemonLookupMarkers
 * says which agent and daemon it belongs to. The pairs are only returned; putting them into an
 * environment is left to the caller.
 */
#include "core/harness/hosted_agent.h"

#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"

namespace drav {

std::optional<std::string_view> HostedSessionKinds::ToWire(HostedSessionKind kind) {
  switch (kind) {
    case HostedSessionKind::kHostedAgent:
      return "hosted_agent";
    case HostedSessionKind::kFlowParticipant:
      return "flow_participant";
    case HostedSessionKind::kNone:
      break;
  }
  return std::nullopt;
}

const HostedAgent& HostedAgent::NotHosted() {
  // One shared object, built on first use and then returned by reference for the life of the
  // program.
  static const HostedAgent not_hosted;
  return not_hosted;
}

EnvironmentMarkers HostedAgent::LaunchMarkers(bool is_flow_participant, std::optional<std::string_view> flow_role) {
  HostedSessionKind kind = is_flow_participant ? HostedSessionKind::kFlowParticipant : HostedSessionKind::kHostedAgent;
  // The dereference relies on `kind` being one of the two values chosen above; kNone has no wire
  // name.
  EnvironmentMarkers markers{{"DRAV_SESSION_KIND", std::string(*HostedSessionKinds::ToWire(kind))}};
  // Trimming serves only the blank test; the role is passed on with its own white space.
  if (is_flow_participant && flow_role && !TrimAscii(*flow_role).empty()) {
    markers.emplace_back("DRAV_FLOW_ROLE", std::string(*flow_role));
  }
  return markers;
}

EnvironmentMarkers HostedAgent::DaemonLookupMarkers(std::string_view agent_id,
                                                    std::optional<std::string_view> daemon_name) {
  EnvironmentMarkers markers{{"DRAV_DAEMON_AGENT_ID", std::string(agent_id)}};
  if (daemon_name && !daemon_name->empty()) markers.emplace_back("DRAV_DAEMON_NAME", std::string(*daemon_name));
  return markers;
}

std::string HostedAgent::DaemonId(std::optional<std::string_view> daemon_name) {
  // An absent name is hashed as an empty one, so both give the same id. The cut keeps 16 of the 64
  // hex digits, which is 64 bits of the hash.
  return Sha256Hex(daemon_name.value_or("")).substr(0, 16);
}

}  // namespace drav
