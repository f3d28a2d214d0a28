#pragma once

// The daemon status report: what the server is told about the agents this
// daemon holds, every 60 s, after each registration and on request, and
// the readings of the agent table that the registration and the command
// lane ask for (live agents, quarantine, liveness, the start-up reap).
//
// Loop-only, like the table it reads. Reports are sent one at a time (an
// AsyncGate held across the send); a send that takes longer than 30 s is
// left running and the next report may go. Requests without a nonce that
// come while such a report waits to be built share it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/contracts/agent_control_records.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/contracts/harness_inventory_record.h"
#include "core/logging/log.h"
#include "daemon/hub/command_lane.h"
#include "daemon/hub/daemon_registration.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/orchestrator/orchestrator_ports.h"

namespace drav {

class AgentActivityClock;
class AgentProcessRecovery;
class Event;
class ILaunchLane;
class LaunchAdmission;

// An activity clock's readings for a status row.
ActivityReading ReadActivityClock(const AgentActivityClock& clock);

// What the report reads besides the table, each required: the attached
// sessions listed beside the hosted agents, the rows' account labels and
// the harness inventory, and the resume ledger's agents being resumed.
struct DaemonStatusReporterParts {
  IAttachedSessions& attached_sessions;
  IAccountLabels& account_labels;
  IHarnessInventorySource& harness_inventory;
  IResumeLedger& resume_ledger;
};

class DaemonStatusReporter {
 public:
  static constexpr std::chrono::seconds kStatusReportSendTimeout{30};
  static constexpr std::chrono::seconds kStatusReportPeriod{60};
  static constexpr std::chrono::hours kHarnessInventoryStaleAfter{6};

  // `recovery` may be null (no state directory): no quarantine and no
  // start-up candidates then. The report's tasks run in `tasks`.
  DaemonStatusReporter(boost::asio::any_io_executor executor, const Clock& clock, const AgentTable& table,
                       const LaunchAdmission& admission, const ILaunchLane& lane, IOrchestratorHub& hub,
                       AgentProcessRecovery* recovery, std::string epoch, DaemonStatusReporterParts parts,
                       TaskScope& tasks, CancelToken shutdown, Logger logger);
  DaemonStatusReporter(const DaemonStatusReporter&) = delete;
  DaemonStatusReporter& operator=(const DaemonStatusReporter&) = delete;

  // Starts the 60 s report loop; it ends with `shutdown`.
  void StartLoop();

  const std::string& Epoch() const { return epoch_; }
  // The published command lane, or none yet.
  std::shared_ptr<ICommandLane> Processor() const;
  // (status version, active count), read together.
  std::pair<int64_t, int32_t> ActiveCountSnapshot() const { return table_.ActiveCountSnapshot(); }

  DaemonStatusReport BuildStatusReport(std::optional<std::string> echo_nonce);
  boost::asio::awaitable<void> SendDaemonStatusReportOnceAsync(std::optional<std::string> echo_nonce);
  std::vector<std::string> LiveAgentIds() const;
  std::vector<LiveAgentInfo> BuildLiveAgents() const;
  RecoverySnapshot TakeRecoverySnapshot() const;
  bool ComputeStartupReapComplete() const;
  std::vector<QuarantinedAgentInfo> QuarantineSnapshot() const;
  AgentLiveness ReadLiveness(const std::string& agent_id) const;
  void RefreshHarnessInventoryIfStale();
  std::optional<HarnessInventory> CurrentHarnessInventory() const { return inventory_; }

 private:
  boost::asio::awaitable<void> RunStatusReportLoopAsync();

  boost::asio::any_io_executor executor_;
  const Clock& clock_;
  const AgentTable& table_;
  const LaunchAdmission& admission_;
  const ILaunchLane& lane_;
  IOrchestratorHub& hub_;
  AgentProcessRecovery* recovery_;
  std::string epoch_;
  DaemonStatusReporterParts parts_;
  TaskScope& tasks_;
  CancelToken shutdown_;
  Logger logger_;

  AsyncGate status_send_gate_;
  // Set when the report that requests without a nonce join has been sent
  // (or given up); none while no such report waits to be built.
  std::shared_ptr<Event> queued_report_;
  std::optional<HarnessInventory> inventory_;
  std::optional<Clock::SteadyTime> inventory_evaluated_at_;
};

}  // namespace drav
