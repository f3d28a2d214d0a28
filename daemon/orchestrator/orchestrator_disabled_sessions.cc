// The session ids an agent is known by, and whether its person disabled one
// of them: such an agent gets no session end, no live shutdown report and no
// title work.

#include "core/config/config_root.h"
#include "daemon/orchestrator/agent_orchestrator.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav {

AgentSessionFacts AgentOrchestrator::SessionFactsOf(const AgentInstance& agent) {
  AgentSessionFacts facts{.session_id = agent.session_id,
                          .vendor_session = agent.vendor_session,
                          .resumed_session_id = agent.resumed_session_id};
  if (const auto* source = dynamic_cast<const IAcpTranscriptSource*>(agent.runtime.get())) {
    facts.runtime_is_acp_source = true;
    facts.acp_session_id = source->AcpSessionId();
  }
  for (const auto& [moved, unused] : agent.moved_to) facts.moved_to.push_back(moved);
  return facts;
}

bool AgentOrchestrator::RanDisabledSession(std::string_view agent_id,
                                           std::optional<std::string_view> session_id) const {
  // Without a configuration root there is no marker to find.
  if (options_.config_root.empty()) return false;
  const TitleHooks hooks{ConfigRoot(options_.config_root)};
  std::optional<AgentSessionFacts> live;
  if (AgentPtr agent = Find(std::string(agent_id))) live = SessionFactsOf(*agent);
  // No resume ledger on this daemon: nothing outlives the table.
  return hooks.RanDisabledSession(session_id ? std::optional<std::string>(*session_id) : std::nullopt, live,
                                  std::nullopt);
}

}  // namespace drav
