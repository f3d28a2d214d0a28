#pragma once

// The daemon status report: what the server is told about the agents this
// daemon holds, every 60 s, after each registration and on request, and
// the readings (HostedAgentReadings) it is built from.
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
#include "daemon/orchestrator/reports/hosted_agent_readings.h"

namespace drav {

class AgentActivityClock;
class Event;

// An activity clock's readings for a status row.
ActivityReading ReadActivityClock(const AgentActivityClock& clock);

class DaemonStatusReporter {
 public:
  static constexpr std::chrono::seconds kStatusReportSendTimeout{30};
  static constexpr std::chrono::seconds kStatusReportPeriod{60};
  static constexpr std::chrono::hours kHarnessInventoryStaleAfter{6};

  // The report is built from `readings` and `harness_inventory`, both
  // outliving it; its tasks run in `tasks`.
  DaemonStatusReporter(boost::asio::any_io_executor executor, const Clock& clock, const HostedAgentReadings& readings,
                       IOrchestratorHub& hub, IHarnessInventorySource& harness_inventory, TaskScope& tasks,
                       CancelToken shutdown, Logger logger);
  DaemonStatusReporter(const DaemonStatusReporter&) = delete;
  DaemonStatusReporter& operator=(const DaemonStatusReporter&) = delete;

  // Starts the 60 s report loop; it ends with `shutdown`.
  void StartLoop();

  DaemonStatusReport BuildStatusReport(std::optional<std::string> echo_nonce);
  boost::asio::awaitable<void> SendDaemonStatusReportOnceAsync(std::optional<std::string> echo_nonce);
  void RefreshHarnessInventoryIfStale();
  std::optional<HarnessInventory> CurrentHarnessInventory() const { return inventory_; }

 private:
  boost::asio::awaitable<void> RunStatusReportLoopAsync();

  boost::asio::any_io_executor executor_;
  const Clock& clock_;
  const HostedAgentReadings& readings_;
  IOrchestratorHub& hub_;
  IHarnessInventorySource& harness_inventory_;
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
