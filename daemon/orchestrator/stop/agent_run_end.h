#pragma once

// Stopping a hosted agent and the end of its run: the stop sequence of one
// agent (graceful request, exit wait, termination), finalisation (its final
// status and the run-end report, exactly once whichever path ends it), the
// session's end, the named clean-up steps, the shutdown report and the
// recorder's stop.
//
// Loop-only, over the orchestrator's agent table. Its background work runs
// in the orchestrator's task scope.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/spawn.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/agent_traces.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/reaping/reviewer_reaping.h"

namespace drav {

// What the end of a run sets off in the rest of the daemon.
class IRunEndFollowUps {
 public:
  virtual ~IRunEndFollowUps() = default;
  // Reports a failed launch to the server (a failure is logged).
  virtual boost::asio::awaitable<void> SendLaunchFailedAsync(std::string agent_id, std::string reason) = 0;
  // The daemon status changed without an unregistration the server sees.
  virtual boost::asio::awaitable<void> SendStatusReportAsync() = 0;
  // Input the server sent that reaches no agent.
  virtual boost::asio::awaitable<void> ReportInputDroppedAsync(SendInputCommand command, std::string reason) = 0;
  // What the status subscribers see changed.
  virtual void PulseStatus() = 0;
};

// The orchestrator's parts the end of a run uses, each required.
struct AgentRunEndParts {
  IAttachedSessions& attached_sessions;
  IAgentStatusSend& status_send;
  IFailedLaunchRecords& failed_launches;
  IAgentTraces& traces;
  IResumeLedger& resume_ledger;
};

// Who this daemon is, for the run-end reports and the what's-done child.
struct AgentRunEndSettings {
  std::string instance_id;
  std::string tool_path;
  std::string server_url;
  std::string config_root;
  // Per vendor: removes what the launcher prepared.
  std::map<std::string, std::shared_ptr<IHostedAgentLauncher>> launchers;
};

class AgentRunEnd {
 public:
  using AgentPtr = std::shared_ptr<AgentInstance>;

  static constexpr std::chrono::seconds kEndAgentSessionBudget{30};
  static constexpr std::chrono::seconds kRecorderFinishBudget{10};
  static constexpr std::chrono::seconds kGracefulWindow{15};
  static constexpr std::chrono::seconds kShutdownGracefulWindow{5};
  static constexpr std::chrono::seconds kTerminateGrace{10};
  static constexpr std::chrono::seconds kShutdownTerminateGrace{1};
  static constexpr std::chrono::seconds kLastExitWait{2};
  static constexpr std::chrono::seconds kExitWait{5};
  static constexpr std::chrono::seconds kStopSettleWait{2 * 15 + 10 + 2 + 10};
  static constexpr std::chrono::seconds kShutdownReportBudget{5};
  static constexpr std::chrono::seconds kShutdownTerminateGraceForEnded{5};
  // The longest the shutdown's end of the agents takes: a reviewer's park
  // within the report budget, then its termination's grace and the last
  // wait for its exit, then the recorder's finish (the longer of it and the
  // end reports, which run beside it). The name's lock is let go after it.
  static constexpr std::chrono::seconds kShutdownEndBound{kShutdownReportBudget + kShutdownTerminateGraceForEnded +
                                                          kLastExitWait + kRecorderFinishBudget};

  // `recovery` may be null (no state directory); everything else must
  // outlive it. `shutdown` is the daemon's stop.
  AgentRunEnd(boost::asio::any_io_executor executor, const Clock& clock, AgentTable& table, IOrchestratorHub& hub,
              IAgentRecorder& recorder, AgentProcessRecovery* recovery, AgentRunEndParts parts,
              AgentRunEndSettings settings, ReviewerReaping& reaping, IRunEndFollowUps& follow_ups, TaskScope& tasks,
              CancelToken shutdown, Logger logger);
  AgentRunEnd(const AgentRunEnd&) = delete;
  AgentRunEnd& operator=(const AgentRunEnd&) = delete;

  // Stopping.
  boost::asio::awaitable<void> HandleStopAgent(std::string agent_id);
  // Whether the child has exited.
  boost::asio::awaitable<bool> StopAgentCoreAsync(AgentPtr agent);
  // Deletes the id's resume entry and gives up on its resume, its held
  // input reported dropped; an agent already back in the table is handed
  // back and nothing is changed.
  boost::asio::awaitable<DiscardedEntry> DiscardResumeEntryAsync(std::string agent_id);
  // The owned worktree and attachments a discarded entry's agent left.
  boost::asio::awaitable<void> RemoveDiscardedResourcesAsync(const ResumeLedgerEntry& entry);
  // A resume attempt ended without its agent: the recording restored for
  // it, kept open while it was awaited, is finished.
  boost::asio::awaitable<void> FinishUnresumedRecordingAsync(std::string agent_id);
  // Waits for the graceful request within `window`, then for the exit in
  // what is left of it. A request still running when the window passed is
  // observed in the background and the wait fails.
  boost::asio::awaitable<void> AwaitGracefulExitAsync(AgentPtr agent, std::chrono::nanoseconds window,
                                                      CancelToken cancel);
  boost::asio::awaitable<void> ParkForShutdownAsync(AgentPtr agent, CancelToken cancel);
  // Cancels the output read and terminates the child; never fails.
  boost::asio::awaitable<void> TerminateForShutdownAsync(AgentPtr agent);

  // Run end.
  boost::asio::awaitable<void> FinalizeAgentRunAsync(AgentPtr agent);
  boost::asio::awaitable<void> CleanupAgentAsync(std::string agent_id);
  static std::optional<std::string> StopReasonCode(const AgentInstance& agent);
  static bool VerdictForbidsNonFailureStatus(const AgentInstance& agent);
  boost::asio::awaitable<void> SendStopReport(AgentPtr agent);
  boost::asio::awaitable<void> ReportAgentsEndedForShutdownAsync();
  boost::asio::awaitable<void> StopRecordingAsync();
  void SpawnWhatsDoneGenerator(const std::string& session_id);
  // Starts a status send of the agent (none when nothing was started).
  std::optional<Completion<Done>> TrySendAgentStatus(AgentInstance& agent, std::string status);

 private:
  // Fails when the graceful request did not complete within `window`.
  boost::asio::awaitable<void> RequestGracefulStopWithinAsync(AgentPtr agent, std::chrono::nanoseconds window,
                                                              CancelToken cancel);
  boost::asio::awaitable<void> SendStopReportGated(AgentPtr agent);
  boost::asio::awaitable<void> CleanupStep(std::string_view step, const std::string& agent_id,
                                           boost::asio::awaitable<void> body);
  // The same, for a step that answers its failure.
  boost::asio::awaitable<void> CleanupStep(std::string_view step, const std::string& agent_id,
                                           boost::asio::awaitable<Result<void>> body);
  void Watch(std::string name, boost::asio::awaitable<void> task) { tasks_.Spawn(std::move(name), std::move(task)); }
  // The steps of CleanupAgentAsync: the run's process, journal and
  // recording let go; unless the agent keeps its resume state, what it
  // leaves behind removed (whether its worktree went) and its child
  // quarantined when it still runs; the end reported to the server.
  boost::asio::awaitable<void> ReleaseRunAsync(const AgentPtr& agent, const std::string& agent_id);
  boost::asio::awaitable<std::optional<bool>> RemoveRunStateAsync(const AgentPtr& agent, const std::string& agent_id);
  void QuarantineOrForgetChild(const AgentInstance& agent, const std::string& agent_id);
  boost::asio::awaitable<void> ReportRunEndedAsync(const AgentPtr& agent, const std::string& agent_id,
                                                   std::optional<bool> worktree_removed);
  // The steps of a run's end, in the order it takes them.
  // Reports a reap inside the launch window, once, as a failed launch.
  boost::asio::awaitable<void> ReportLaunchWindowReapAsync(const AgentPtr& agent, bool visible);
  // The run-end report this end owns: a start-up failure's record, the
  // final status and the run's stop.
  boost::asio::awaitable<void> ReportOwnedRunEndAsync(const AgentPtr& agent, std::string status,
                                                      std::optional<int32_t> exit_code, bool exited, bool visible);
  // The report of a stop asked for, once the stop settled.
  boost::asio::awaitable<void> ReportSettledStopAsync(const AgentPtr& agent);
  // Ends the agent's session on the server, within its budget.
  boost::asio::awaitable<void> EndServerSessionAsync(const AgentPtr& agent);

  boost::asio::any_io_executor executor_;
  const Clock& clock_;
  AgentTable& table_;
  IOrchestratorHub& hub_;
  IAgentRecorder& recorder_;
  AgentProcessRecovery* const recovery_;
  AgentRunEndParts parts_;
  const AgentRunEndSettings settings_;
  ReviewerReaping& reaping_;
  IRunEndFollowUps& follow_ups_;
  TaskScope& tasks_;
  CancelToken shutdown_;
  Logger logger_;
};

}  // namespace drav
