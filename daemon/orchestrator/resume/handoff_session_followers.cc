#include "daemon/orchestrator/resume/handoff_session_followers.h"

#include "daemon/orchestrator/title_hooks.h"

namespace drav {

bool OrchestratorSessions::HostsSession(const SessionId& session) {
  const std::shared_ptr<const AgentTable> live = agents_.lock();
  if (!live) return false;
  for (const auto& agent : live->Agents()) {
    if (agent->status == agent_status::kCompleted || agent->status == agent_status::kFailed) continue;
    for (const auto& candidate : TitleHooks::SessionIdsOf(SessionFactsOf(*agent))) {
      if (SessionId::Parse(candidate) == session) return true;
    }
  }
  return false;
}

std::shared_ptr<AgentInstance> OrchestratorSessions::Find(const std::string& agent_id) const {
  const std::shared_ptr<const AgentTable> live = agents_.lock();
  return live ? live->Find(agent_id) : nullptr;
}

void HandoffSessionFollowers::StartHandoffTakeover(AgentInstance& agent) {
  std::shared_ptr<AgentInstance> held = sessions_->Find(agent.id);
  if (held.get() != &agent) return;
  takeovers_->Start(held);
}

void HandoffSessionFollowers::StartContinuationTakeover(AgentInstance& agent) {
  std::shared_ptr<AgentInstance> held = sessions_->Find(agent.id);
  if (held.get() != &agent) return;
  continuations_->Start(held, std::nullopt);
}

boost::asio::awaitable<void> HandoffSessionFollowers::DrainHandoffTakeoversAsync() { co_await takeovers_->DrainAsync(); }

}  // namespace drav
