/*
 * Answers which agents count as live and how each one is described, reading the agent table, the
 * pending launches, the attached sessions and the optional process recovery. One predicate picks
 * the table agents for both the id list and the rows, so the two agree on them; pending launches
 * appear in the rows alone. TakeRecoverySnapshot joins both lists with the resume claims and the
 * reap flag. Nothing is cached, so each call reads the state anew.
 */
#include "daemon/orchestrator/reports/hosted_agent_readings.h"

#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/orchestrator/reports/daemon_status_reporter.h"

namespace drav {

namespace {

// An agent that fails this test drops out of the lists, yet ReadLiveness still finds it in the
// table, because that check ignores server silence.
bool IsReportableAgent(const AgentInstance& agent) { return IsActiveStatus(agent.status) && !agent.IsServerSilent(); }

}  // namespace

std::vector<std::string> HostedAgentReadings::LiveAgentIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, agent] : state_.Table().All()) {
    if (IsReportableAgent(*agent)) ids.push_back(id);
  }
  for (const LiveAttachedSession& attached : parts_.attached_sessions.LiveSessions()) ids.push_back(attached.id);
  return ids;
}

std::vector<LiveAgentInfo> HostedAgentReadings::BuildLiveAgents() const {
  const AgentTable& table = state_.Table();
  std::vector<LiveAgentInfo> rows;
  auto fill_account = [this](LiveAgentInfo& row, const std::shared_ptr<const ResolvedAccount>& account) {
    (void)account;
    if (row.account_id) {
      if (auto label = parts_.account_labels.LabelOf(*row.account_id)) row.account_label = label;
    }
  };
  // A missing clock yields a default reading, so the agent keeps its row instead of being dropped.
  auto reading = [](const std::shared_ptr<AgentActivityClock>& clock) {
    if (!clock) return ActivityReading{};
    return ReadActivityClock(*clock);
  };
  for (const auto& [id, agent] : table.All()) {
    if (!IsReportableAgent(*agent)) continue;
    const ActivityReading activity = reading(agent->activity_clock);
    // The stage is passed on only while the agent is starting; in any other active status the row
    // carries none, whatever the clock returns.
    LiveAgentInfo row{.id = id,
                      .kind = LaunchKindName(agent->kind),
                      .created_at = ToDateTimeOffset(agent->created_at),
                      .flow_run_id = agent->flow_run_id,
                      .flow_role = agent->flow_role,
                      .activity_seq = activity.activity_seq,
                      .idle_for_ms = activity.idle_for_ms,
                      .turn_in_flight = activity.turn_in_flight,
                      .launch_stage = agent->status == agent_status::kStarting ? activity.launch_stage : std::nullopt};
    fill_account(row, agent->account);
    rows.push_back(std::move(row));
  }
  for (const auto& [id, pending] : state_.Pending()) {
    // The table wins over a pending entry with the same id, which prevents a second row. It also
    // holds for an agent the first loop skipped: a server-silent agent in the table does not
    // reappear through its pending entry.
    if (table.Contains(id)) continue;
    const ActivityReading activity = reading(pending.activity_clock);
    LiveAgentInfo row{.id = id,
                      .kind = LaunchKindName(pending.kind),
                      .created_at = ToDateTimeOffset(pending.created_at),
                      .flow_run_id = pending.flow_run_id,
                      .flow_role = pending.flow_role,
                      .activity_seq = activity.activity_seq,
                      .idle_for_ms = activity.idle_for_ms,
                      .turn_in_flight = activity.turn_in_flight,
                      .launch_stage = activity.launch_stage};
    fill_account(row, pending.account);
    rows.push_back(std::move(row));
  }
  for (const LiveAttachedSession& attached : parts_.attached_sessions.LiveSessions()) {
    rows.push_back(LiveAgentInfo{
        .id = attached.id, .kind = LaunchKindName(LaunchKind::kDefault), .created_at = attached.attached_at});
  }
  return rows;
}

std::vector<QuarantinedAgentInfo> HostedAgentReadings::QuarantineSnapshot() const {
  if (!recovery_) return {};
  return recovery_->get().Quarantine().Snapshot();
}

AgentLiveness HostedAgentReadings::ReadLiveness(const std::string& agent_id) const {
  // The table is asked first: an agent it holds with an inactive status reads as quarantined even
  // when the quarantine list has no entry for it.
  if (auto agent = state_.Table().Find(agent_id))
    return IsActiveStatus(agent->status) ? AgentLiveness::kLive : AgentLiveness::kQuarantined;
  for (const auto& entry : QuarantineSnapshot()) {
    if (entry.id == agent_id) return AgentLiveness::kQuarantined;
  }
  return AgentLiveness::kDead;
}

bool HostedAgentReadings::ComputeStartupReapComplete() const {
  // A single blocked candidate keeps this false; without a recovery there is nothing to reap, so
  // it is true.
  return !recovery_ || recovery_->get().Reaper().BlockedCandidates().empty();
}

RecoverySnapshot HostedAgentReadings::TakeRecoverySnapshot() const {
  // Nothing here suspends, so on the loop the ids and the rows describe the same table.
  return RecoverySnapshot{.live_agent_ids = LiveAgentIds(),
                          .live_agents = BuildLiveAgents(),
                          .resuming_agents = parts_.resume_ledger.ResumingClaims(),
                          .startup_reap_complete = ComputeStartupReapComplete()};
}

}  // namespace drav
