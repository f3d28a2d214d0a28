#include "daemon/orchestrator/agent_records.h"

namespace drav {

bool AgentRecords::IsKnownStopTarget(const std::string& agent_id) const {
  if (agent_id.empty()) return false;
  if (table_.Contains(agent_id) || attached_sessions_.Holds(agent_id)) return true;
  if (recovery_ && recovery_->get().Records().Exists(agent_id)) return true;
  return traces_.HasResumeEntry(agent_id);
}

void AgentRecords::AckResolvedCandidates(const std::vector<ResolvedCandidateAck>& entries) {
  if (recovery_) (void)recovery_->get().Ledger().Ack(entries);
}

}  // namespace drav
