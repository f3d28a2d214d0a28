#include "daemon/orchestrator/agent_table.h"

#include <utility>

namespace drav {

void AgentTable::SetStatus(AgentInstance& agent, std::string_view status) {
  agent.status = std::string(status);
  ++version_;
  changed_.Pulse();
}

void AgentTable::SetResolvedTitle(AgentInstance& agent, std::optional<std::string> title) {
  if (agent.resolved_title == title) return;
  agent.resolved_title = std::move(title);
  changed_.Pulse();
}

bool AgentTable::Publish(const AgentPtr& agent) {
  const auto [entry, added] = agents_.try_emplace(agent->id, agent);
  if (!added) return entry->second == agent;
  ++version_;
  changed_.Pulse();
  return true;
}

void AgentTable::Unpublish(const std::string& agent_id) {
  agents_.erase(agent_id);
  ++version_;
  changed_.Pulse();
}

AgentTable::AgentPtr AgentTable::Find(const std::string& agent_id) const {
  auto found = agents_.find(agent_id);
  return found == agents_.end() ? nullptr : found->second;
}

std::vector<AgentTable::AgentPtr> AgentTable::Agents() const {
  std::vector<AgentPtr> agents;
  agents.reserve(agents_.size());
  for (const auto& [id, agent] : agents_) agents.push_back(agent);
  return agents;
}

int32_t AgentTable::ActiveCount() const {
  int32_t count = 0;
  for (const auto& [id, agent] : agents_) count += IsActiveStatus(agent->status) ? 1 : 0;
  return count;
}

bool AgentTable::IsLiveJournalStem(std::string_view stem) const {
  for (const auto& [id, agent] : agents_) {
    if (AgentFileNames::For(id) == stem) return true;
  }
  return false;
}

}  // namespace drav
