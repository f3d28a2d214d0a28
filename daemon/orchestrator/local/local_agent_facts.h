#pragma once

// What local control tells the person about one agent, worked out from its
// entry in the agent table alone: the texts of its kind and protection, a
// list cell, its session, worktree and transcript format. Pure functions,
// safe to call from anywhere on the loop; they change nothing.

#include <optional>
#include <string>

#include "daemon/orchestrator/agent_instance.h"

namespace drav::local_agent {

// "agent", "review", "review-flow", else the member name.
std::string KindText(LaunchKind kind);
// The kind, " agent" and the flow run and role: "review-flow agent (flow
// R, role P)".
std::string ProtectionReason(LaunchKind kind, const std::optional<std::string>& flow_run_id,
                             const std::optional<std::string>& flow_role);
std::string ProtectionReason(const AgentInstance& agent);
// None and the control characters tab, LF and CR become spaces.
std::string Cell(const std::optional<std::string>& value);
std::optional<std::string> SessionOf(const AgentInstance& agent);
// The agent's worktree path, when it has one.
std::optional<std::string> WorktreePathOf(const AgentInstance& agent);
// "envelopes" for an agent whose transcript leaves as envelopes, else
// "vendor".
std::string TranscriptFormatOf(const AgentInstance& agent);

}  // namespace drav::local_agent
