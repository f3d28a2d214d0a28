#pragma once

// What the loopback permission bridge learns from a vendor's hooks, and the
// receiver it hands each notification to: which hosted agent a request
// belongs to, input waits, session starts, settled tools and subagents.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace drav {

// What the permission bridge knows about a hook request.
struct PermissionAttribution {
  std::optional<std::string> agent_id;
  std::optional<std::string> session_id;  // canonical: 32 lower-case hex digits
  std::optional<std::string> cwd;
  bool operator==(const PermissionAttribution&) const = default;
};

struct PolicySnapshot;

// The one hosted agent a hook request belongs to, and what the bridge needs
// to pick its approval path.
struct AttributedAgent {
  std::string agent_id;
  std::shared_ptr<const PolicySnapshot> policy_snapshot;
  std::optional<std::string> approvals_reviewer;
  std::optional<std::chrono::seconds> person_deadline;
  bool policy_unavailable = false;
  bool bridged_since_start = false;
  bool unattended = false;
};

// A tool call that finished without needing an answer.
struct ToolSettledNotice {
  std::string session_id;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> subagent_id;
  std::string tool_name;                  // empty when the hook named none
  std::optional<std::string> tool_input;  // JSON text
  // When the hook sent it; none when it did not say.
  std::optional<std::chrono::system_clock::time_point> sent_at;
  bool operator==(const ToolSettledNotice&) const = default;
};

// The receiver of the hooks' notifications (the orchestrator in the
// daemon). Called on the bridge's handler tasks, possibly concurrently.
class IPermissionHooks {
 public:
  virtual ~IPermissionHooks() = default;
  virtual std::optional<AttributedAgent> AttributePermission(const PermissionAttribution& request) = 0;
  virtual void OnInputWait(const std::string& agent_id, bool waiting, bool from_subagent) = 0;
  virtual void OnSessionStart(const std::string& agent_id) = 0;
  virtual void OnToolSettled(const std::string& agent_id, const ToolSettledNotice& notice) = 0;
  virtual void OnSubagent(const std::string& agent_id, const std::string& subagent_id, bool live,
                          int64_t sent_at_ms) = 0;
};

// The agent of a request under `token_agent`'s own token: that agent alone,
// while the daemon holds it, and never one the body names instead (an empty
// name names nobody). Without a token agent (the own token), the body's
// attribution.
inline std::optional<AttributedAgent> AttributeUnder(IPermissionHooks& hooks, PermissionAttribution request,
                                                     const std::optional<std::string>& token_agent) {
  if (!token_agent) return hooks.AttributePermission(request);
  if (request.agent_id && !request.agent_id->empty() && *request.agent_id != *token_agent) return std::nullopt;
  // Nor may the body name a session that is another agent's.
  if (request.session_id) {
    const std::optional<AttributedAgent> owner =
        hooks.AttributePermission(PermissionAttribution{.session_id = request.session_id});
    if (owner && owner->agent_id != *token_agent) return std::nullopt;
  }
  request.agent_id = *token_agent;
  std::optional<AttributedAgent> agent = hooks.AttributePermission(request);
  if (!agent || agent->agent_id != *token_agent) return std::nullopt;
  return agent;
}

}  // namespace drav
