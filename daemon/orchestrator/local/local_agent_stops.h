#pragma once

// The command-line tool's stop of one agent or of all: hosted agents,
// launches still starting, entries of the resume ledger, pid-recorded
// processes of an earlier run and attached terminal sessions. Review and
// review-flow agents are stopped only with force. Works on the
// orchestrator's agent table; loop-only, like the orchestrator. A refusal is
// the reply, never a failure of the request.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/contracts/launch_command_records.h"
#include "core/control/local_frame.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/local/local_control_parts.h"

namespace drav {

class AgentRunEnd;
class AgentTable;
class IAttachedSessions;
class LaunchAdmission;
class AgentProcessRecovery;
struct ControlConnection;

// What stopping the process of an earlier run by its pid record did.
struct PidRecordStop {
  enum class Result { kNoRecord, kStopped, kFailed, kProtected };
  Result result = Result::kNoRecord;
  // kProtected: the record's kind and flow.
  LaunchKind kind = LaunchKind::kDefault;
  std::optional<std::string> flow_run_id;
  std::optional<std::string> flow_role;
};

class LocalAgentStops {
 public:
  using AgentPtr = std::shared_ptr<AgentInstance>;

  // A stop of a hosted agent finds it in `table`, cancels its launch in
  // `admission` and ends it through `run_end`; an attached session is
  // stopped through `attached`. `recovery` holds the pid records through
  // which an agent of an earlier run is stopped (until `shutdown`);
  // `ledger_agents` the agents only the resume ledger knows. Each outlives
  // the stops.
  LocalAgentStops(CancelToken shutdown, AgentTable& table, LaunchAdmission& admission, AgentRunEnd& run_end,
                  IAttachedSessions& attached, AgentProcessRecovery& recovery, ILedgerOnlyAgents& ledger_agents)
      : shutdown_(std::move(shutdown)),
        table_(table),
        admission_(admission),
        run_end_(run_end),
        attached_(attached),
        recovery_(recovery),
        ledger_agents_(ledger_agents) {}

  // Stops the process an earlier run's pid record names (protected kinds
  // only with force).
  boost::asio::awaitable<PidRecordStop> StopByPidRecordAsync(std::string agent_id, bool force);
  boost::asio::awaitable<void> HandleStopAsync(bool force, std::string target,
                                               std::shared_ptr<ControlConnection> connection, CancelToken token,
                                               bool is_v2);
  // The reply frame of a stop.
  boost::asio::awaitable<LocalFrame> StopReplyAsync(bool force, std::string target, bool is_v2);

 private:
  std::optional<LocalFrame> StopRefusal(const AgentInstance& agent, bool force) const;
  // The stop of every agent: those that may be stopped, in parallel; then
  // the skipped protected ones; then flow participants not back yet; then
  // attached sessions.
  boost::asio::awaitable<LocalFrame> StopAllReplyAsync(bool force);
  // The stop of an agent the table and the launches do not hold: a ledger
  // entry, or a process of an earlier run its pid record names.
  boost::asio::awaitable<LocalFrame> StopLedgerAgentAsync(bool force, std::string target, bool is_v2);
  boost::asio::awaitable<std::string> StopOneLine(const AgentPtr& agent);
  boost::asio::awaitable<std::string> WithdrawOneLine(std::string agent_id);

  CancelToken shutdown_;
  AgentTable& table_;
  LaunchAdmission& admission_;
  AgentRunEnd& run_end_;
  IAttachedSessions& attached_;
  AgentProcessRecovery& recovery_;
  ILedgerOnlyAgents& ledger_agents_;
};

}  // namespace drav
