#include "daemon/orchestrator/agent_sessions.h"

#include "core/config/config_root.h"
#include "core/recording/session_ids.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav {

AgentSessionFacts SessionFactsOf(const AgentInstance& agent) {
  AgentSessionFacts facts{.session_id = agent.session_id,
                          .vendor_session = agent.vendor_session,
                          .resumed_session_id = agent.resumed_session_id};
  if (const auto& source = agent.transcript_source) {
    facts.runtime_is_acp_source = true;
    facts.acp_session_id = (*source)->AcpSessionId();
  }
  for (const auto& [moved, unused] : agent.moved_to) facts.moved_to.push_back(moved);
  return facts;
}

bool HostsSession(const AgentTable& table, std::string_view session_id, int pid) {
  const auto wanted = SessionIds::Canonical(session_id);
  for (const auto& [id, agent] : table.All()) {
    if (pid >= 1 && agent->runtime->Pid() == pid) return true;
    if (!wanted) continue;
    for (const auto& candidate : TitleHooks::SessionIdsOf(SessionFactsOf(*agent))) {
      if (candidate && SessionIds::Canonical(*candidate) == wanted) return true;
    }
  }
  return false;
}

bool DisabledAgentSessions::RanDisabledSession(std::string_view agent_id,
                                          std::optional<std::string_view> session_id) const {
  // Without a configuration root there is no marker to find.
  if (config_root_.empty()) return false;
  const TitleHooks hooks{ConfigRoot(config_root_)};
  std::optional<AgentSessionFacts> live;
  if (std::shared_ptr<AgentInstance> agent = table_.Find(std::string(agent_id))) live = SessionFactsOf(*agent);
  // No resume ledger on this daemon: nothing outlives the table.
  return hooks.RanDisabledSession(session_id ? std::optional<std::string>(*session_id) : std::nullopt, live,
                                  std::nullopt);
}

}  // namespace drav
