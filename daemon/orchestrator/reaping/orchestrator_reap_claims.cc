// Which review-flow reviewers the heartbeat ends or parks, and the claim
// that makes a reap happen once and never in the middle of a delivery.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_orchestrator.h"
#include "daemon/orchestrator/steering/steering_log.h"

namespace drav {

namespace asio = boost::asio;
using namespace steering_log;

std::vector<ReapCandidate> AgentOrchestrator::FindReviewersToReap() const {
  std::vector<std::shared_ptr<AgentInstance>> agents;
  agents.reserve(table_.size());
  for (const auto& [id, agent] : table_) agents.push_back(agent);
  return drav::FindReviewersToReap(agents, options_.steering.reap_limits);
}

}  // namespace drav
