#pragma once

// The lines of the two decision logs in the daemon's state directory:
// consent-decisions.jsonl (one line per decision on a launch the server
// asked for) and permission-decisions.jsonl (one line per decided tool-call
// request). Every member is written, null as null; a line is never changed.

#include <chrono>
#include <optional>
#include <string>

#include "core/json/json.h"

namespace drav {

struct ConsentDecisionRecord {
  std::string decided_at;  // FormatRoundTripUtc
  std::string agent_id;
  std::optional<std::string> requester;
  bool requester_is_owner = false;
  std::string kind;  // "agent", "review" or "review-flow"
  std::string repo_path;
  std::string vendor;
  std::string outcome;  // "allowed" or "denied"
  // "owner", "rule[<index>]", "default", "prompt_user", "prompt_timeout" or
  // "prompt_no_ui".
  std::string source;
  std::optional<std::string> requester_display;

  bool operator==(const ConsentDecisionRecord&) const = default;
  static constexpr auto kJson = json::Record(
      "ConsentDecisionRecord", json::Member("decided_at", &ConsentDecisionRecord::decided_at),
      json::Member("agent_id", &ConsentDecisionRecord::agent_id),
      json::Member("requester", &ConsentDecisionRecord::requester),
      json::Member("requester_is_owner", &ConsentDecisionRecord::requester_is_owner),
      json::Member("kind", &ConsentDecisionRecord::kind), json::Member("repo_path", &ConsentDecisionRecord::repo_path),
      json::Member("vendor", &ConsentDecisionRecord::vendor), json::Member("outcome", &ConsentDecisionRecord::outcome),
      json::Member("source", &ConsentDecisionRecord::source),
      json::Member("requester_display", &ConsentDecisionRecord::requester_display));
};

struct PermissionDecisionRecord {
  std::string decided_at;  // FormatRoundTripUtc
  std::string agent_id;
  std::string session_id;
  std::string vendor;
  std::string tool_name;  // empty when the vendor named none
  std::string outcome;    // "allow", "deny" or "withdrawn"
  // "policy", "app", "server", "timeout", "no_ui", "tool_settled" or
  // "agent_gone".
  std::string source;

  bool operator==(const PermissionDecisionRecord&) const = default;
  static constexpr auto kJson = json::Record(
      "PermissionDecisionRecord", json::Member("decided_at", &PermissionDecisionRecord::decided_at),
      json::Member("agent_id", &PermissionDecisionRecord::agent_id),
      json::Member("session_id", &PermissionDecisionRecord::session_id),
      json::Member("vendor", &PermissionDecisionRecord::vendor),
      json::Member("tool_name", &PermissionDecisionRecord::tool_name),
      json::Member("outcome", &PermissionDecisionRecord::outcome),
      json::Member("source", &PermissionDecisionRecord::source));
};


}  // namespace drav
