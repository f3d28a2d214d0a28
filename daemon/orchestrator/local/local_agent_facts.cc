/*
 * Builds the texts and lookups that local control shows for an agent, each worked out from its
 * arguments alone. The AgentInstance form of ProtectionReason only unpacks fields for the longer
 * form, which also serves callers that hold a ledger entry or pid record instead of an agent.
 */
#include "daemon/orchestrator/local/local_agent_facts.h"

#include <algorithm>

#include "core/recording/session_ids.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav::local_agent {

std::string KindText(LaunchKind kind) {
  switch (kind) {
    case LaunchKind::kDefault:
      return "agent";
    case LaunchKind::kReview:
      return "review";
    case LaunchKind::kReviewFlow:
      return "review-flow";
  }
  // A kind without a case above still gets a text through its member name.
  return LaunchKindName(kind);
}

std::string Cell(const std::optional<std::string>& value) {
  std::string cell = value.value_or("");
  // A tab or line break inside a value would split a tab-separated row, so each becomes one space:
  // "a\tb" gives "a b".
  std::replace_if(
      cell.begin(), cell.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return cell;
}

std::optional<std::string> SessionOf(const AgentInstance& agent) {
  // The agent's own session id wins and is returned as stored; only the id from the transcript
  // source is put into canonical form here.
  if (agent.session_id) return agent.session_id;
  if (const auto& source = agent.transcript_source) {
    return SessionIds::Canonical((*source)->AcpSessionId());
  }
  return std::nullopt;
}

std::optional<std::string> WorktreePathOf(const AgentInstance& agent) {
  if (!agent.worktree) return std::nullopt;
  return agent.worktree->path;
}

std::string TranscriptFormatOf(const AgentInstance& agent) { return agent.transcript_source ? "envelopes" : "vendor"; }

std::string ProtectionReason(LaunchKind kind, const std::optional<std::string>& flow_run_id,
                             const std::optional<std::string>& flow_role) {
  std::string text = kind == LaunchKind::kReviewFlow ? "review-flow"
                     : kind == LaunchKind::kReview   ? "review"
                                                     : LaunchKindName(kind);
  text += " agent";
  if (flow_run_id) {
    text += " (flow " + *flow_run_id;
    // A role is named only inside the flow's parentheses, so a role without a flow run is left
    // out.
    if (flow_role) text += ", role " + *flow_role;
    text += ")";
  }
  return text;
}

std::string ProtectionReason(const AgentInstance& agent) {
  return ProtectionReason(agent.kind, agent.flow_run_id, agent.flow_role);
}

}  // namespace drav::local_agent
