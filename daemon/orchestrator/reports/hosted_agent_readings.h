#pragma once

// The readings of the hosted agents that the status report, the hub
// registration and the command lane ask for: the live agents (the table's,
// the launches still in admission, the attached sessions), the active
// count, the resume ledger's agents being resumed, the quarantine and the
// start-up reap, the published lane and the epoch. Made before the hub link
// and the orchestrator over the parts both read.
//
// Loop-only, like the table it reads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/contracts/daemon_registration_records.h"
#include "daemon/hub/command_lane.h"
#include "daemon/hub/daemon_registration.h"
#include "daemon/orchestrator/hosted_agent_state.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_link.h"

namespace drav {

class AgentProcessRecovery;

// What the readings list beside the table, each required: the attached
// sessions, the rows' account labels and the resume ledger's agents being
// resumed.
struct HostedAgentReadingParts {
  const ILiveAttachedSessions& attached_sessions;
  const IAccountLabels& account_labels;
  const IResumeLedger& resume_ledger;
};

class HostedAgentReadings {
 public:
  // `recovery` none (no state directory): no quarantine and no start-up
  // candidates. Everything must outlive the readings.
  HostedAgentReadings(const HostedAgentState& state, HostedAgentReadingParts parts,
                      std::optional<std::reference_wrapper<AgentProcessRecovery>> recovery)
      : state_(state), parts_(parts), recovery_(recovery) {}
  HostedAgentReadings(const HostedAgentReadings&) = delete;
  HostedAgentReadings& operator=(const HostedAgentReadings&) = delete;

  const std::string& Epoch() const { return state_.Epoch(); }
  // The published command lane, or none yet.
  std::shared_ptr<ICommandLane> Processor() const { return state_.Processor(); }
  // (status version, active count), read together.
  std::pair<int64_t, int32_t> ActiveCountSnapshot() const { return state_.Table().ActiveCountSnapshot(); }
  // The process recovery the start-up candidates are read from; none
  // without a state directory.
  std::optional<std::reference_wrapper<AgentProcessRecovery>> Recovery() const { return recovery_; }

  std::vector<std::string> LiveAgentIds() const;
  std::vector<LiveAgentInfo> BuildLiveAgents() const;
  RecoverySnapshot TakeRecoverySnapshot() const;
  bool ComputeStartupReapComplete() const;
  std::vector<QuarantinedAgentInfo> QuarantineSnapshot() const;
  AgentLiveness ReadLiveness(const std::string& agent_id) const;
  bool RanDisabledSession(std::string_view agent_id, std::optional<std::string_view> session_id) const {
    return state_.Sessions().RanDisabledSession(agent_id, session_id);
  }

 private:
  const HostedAgentState& state_;
  HostedAgentReadingParts parts_;
  std::optional<std::reference_wrapper<AgentProcessRecovery>> recovery_;
};

}  // namespace drav
