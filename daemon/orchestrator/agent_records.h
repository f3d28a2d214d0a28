#pragma once

// What the daemon keeps about agents beside its table: whether an id names
// an agent a stop may target (a table agent, an attached session, a pid
// record or a resume entry), and the resolved startup candidates the server
// took, which the process recovery's ledger then forgets. Over no process
// recovery (an orchestrator without a state directory) there are no pid
// records and no ledger. Loop-only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts/command_ack_records.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/agent_traces.h"
#include "daemon/orchestrator/orchestrator_link.h"

namespace drav {

class AgentRecords {
 public:
  // Every reference outlives the records.
  AgentRecords(const AgentTable& table, IAttachedSessions& attached_sessions, IAgentTraces& traces,
               std::optional<std::reference_wrapper<AgentProcessRecovery>> recovery)
      : table_(table), attached_sessions_(attached_sessions), traces_(traces), recovery_(recovery) {}

  bool IsKnownStopTarget(const std::string& agent_id) const;
  void AckResolvedCandidates(const std::vector<ResolvedCandidateAck>& entries);

 private:
  const AgentTable& table_;
  IAttachedSessions& attached_sessions_;
  IAgentTraces& traces_;
  std::optional<std::reference_wrapper<AgentProcessRecovery>> recovery_;
};

}  // namespace drav
