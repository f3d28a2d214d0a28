#pragma once

// Steering running agents: typed input (admission by dispatch id, the
// hand-over to attached sessions and resume holds, delivery inside the
// agent's delivery section, the answers to the server), raw input and keys,
// terminal resizes, compaction, and the vendor's turn probe after a delivery at
// a terminal.
//
// Loop-only, like the agent table it reads. Its background work runs in the
// orchestrator's task scope, which disposal stops.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/contracts/agent_control_records.h"
#include "core/json/values.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/agent_traces.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/steering/dispatched_input_ledger.h"
#include "daemon/orchestrator/steering/orchestrator_steering.h"
#include "daemon/orchestrator/steering/terminal_turn_probe.h"

namespace drav {

// What steering sets off in the rest of the daemon.
class ISteeringFollowUps {
 public:
  virtual ~ISteeringFollowUps() = default;
  // The person typed the quit command: the agent is stopped as an
  // unsequenced stop.
  virtual boost::asio::awaitable<void> StopOnQuitAsync(std::string agent_id) = 0;
  // A delivery changed what the daemon status shows.
  virtual boost::asio::awaitable<void> SendStatusReportAsync() = 0;
};

// The orchestrator's parts that steering uses, each required.
struct AgentSteeringParts {
  IAttachedSessions& attached_sessions;
  IResumeLedger& resume_ledger;
  IInputJournal& input_journal;
  IAgentTraces& traces;
  IBorrowedSnapshots& borrowed_snapshots;
  IAttachmentFetcher& attachments;
  IPromptBroker& prompts;
  ITerminalMirrors& terminal_mirrors;
};

class AgentSteering {
 public:
  using AgentPtr = std::shared_ptr<AgentInstance>;

  static constexpr std::chrono::seconds kCompactionRunningFor{120};

  // `parts`, `table`, `hub`, `follow_ups` and `tasks` must outlive it; `shutdown` is the daemon's
  // stop.
  AgentSteering(boost::asio::any_io_executor executor, const Clock& clock, AgentTable& table, IOrchestratorHub& hub,
                AgentSteeringParts parts, ISteeringFollowUps& follow_ups, TaskScope& tasks, CancelToken shutdown,
                Logger logger);
  AgentSteering(const AgentSteering&) = delete;
  AgentSteering& operator=(const AgentSteering&) = delete;

  DispatchedInputLedger& InputLedger() { return input_ledger_; }
  // Each vendor's probe of the turns that deliveries at its terminals start.
  TerminalTurnProbes& TurnProbes() { return turn_probes_; }

  boost::asio::awaitable<void> HandleSendInput(SendInputCommand command);
  boost::asio::awaitable<bool> AdmitDispatchAsync(SendInputCommand command);
  boost::asio::awaitable<void> DeliverSendInputAsync(SendInputCommand command);
  // The one delivery of typed text, whatever its source: the server's
  // input, the local send-text request (owner input), the resume nudge
  // (only when the agent awaits input). Drops are outcomes, never failures;
  // a failure of the runtime's write propagates.
  boost::asio::awaitable<InputDeliveryOutcome> DeliverInputAsync(AgentPtr agent, std::string text,
                                                                 std::optional<std::vector<std::string>> attachment_ids,
                                                                 std::optional<json::Guid> dispatch_id,
                                                                 bool owner_input, bool only_when_awaiting);
  void AcknowledgeInput(const SendInputCommand& command);
  boost::asio::awaitable<void> ReportInputDroppedAsync(SendInputCommand command, std::string reason);
  boost::asio::awaitable<void> ReportLostWriteAsync(SendInputCommand command, std::string vendor, InputWrite write);
  boost::asio::awaitable<void> HandleSendRawInput(SendRawInputCommand command);
  boost::asio::awaitable<void> HandleSendSpecialKey(std::string agent_id, std::string key);
  void HandleResizeTerminal(const std::string& agent_id, int32_t cols, int32_t rows);
  boost::asio::awaitable<void> HandleCompactAgent(CompactAgentCommand command);
  static bool IsClosingToInput(const AgentInstance& agent);
  // A refusal reason, or none when the runtime started compacting (`write`
  // is then its write of the request, when it gave one).
  std::optional<std::string> StartCompaction(AgentInstance& agent, json::Guid dispatch_id,
                                             std::optional<InputWrite>& write);

 private:
  boost::asio::awaitable<InputDeliveryOutcome> DeliverInSectionAsync(AgentPtr agent, std::string text,
                                                                     std::vector<std::string> attachment_ids,
                                                                     std::optional<json::Guid> dispatch_id,
                                                                     bool owner_input, bool only_when_awaiting,
                                                                     ITerminalTurnProbe& probe,
                                                                     std::unique_ptr<IStartedTurnProbe>& started);
  // The steps of DeliverInSectionAsync: the input's attachments fetched
  // where the agent keeps them, and the write of the input by its kind
  // (`write` is the runtime's write of a dispatched input, when it gave one).
  boost::asio::awaitable<Result<FetchedAttachments>> FetchAttachmentsAsync(const AgentInstance& agent,
                                                                           const std::vector<std::string>& ids);
  boost::asio::awaitable<Result<void>> WriteInputAsync(IHostedAgentRuntime& runtime, const std::string& text,
                                                       std::optional<json::Guid> dispatch_id, bool borrowed,
                                                       bool owner_input, std::optional<InputWrite>& write);
  void SendInputAckedInBackground(const std::string& agent_id, json::Guid dispatch_id);
  void ReportDimsSendFailed(const Error& failure, const std::string& agent_id);
  void Watch(std::string name, boost::asio::awaitable<void> task) { tasks_.Spawn(std::move(name), std::move(task)); }
  CancelToken ShutdownToken() const { return shutdown_; }
  bool IsShuttingDown() const { return shutdown_.IsCancelled(); }

  boost::asio::any_io_executor executor_;
  const Clock& clock_;
  AgentTable& table_;
  IOrchestratorHub& hub_;
  AgentSteeringParts parts_;
  ISteeringFollowUps& follow_ups_;
  TaskScope& tasks_;
  CancelToken shutdown_;
  Logger logger_;
  DispatchedInputLedger input_ledger_{clock_};
  TerminalTurnProbes turn_probes_{TerminalTurnProbeParts{.executor = executor_,
                                                         .clock = clock_,
                                                         .hub = hub_,
                                                         .input_ledger = input_ledger_,
                                                         .tasks = tasks_,
                                                         .shutdown = shutdown_,
                                                         .logger = logger_}};
};

}  // namespace drav
