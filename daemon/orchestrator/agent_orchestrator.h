#pragma once

// The daemon's single owner of hosted agents. It owns the agent table
// (AgentTable) and builds the parts that work on it, each its own class:
// launch admission (LaunchAdmission), steering running agents
// (AgentSteering), the permission bridge's hooks (AgentHooks), reviewer
// reaping (ReviewerReaping), stopping and the end of a run (AgentRunEnd),
// transcript discovery (TranscriptDiscovery), the daemon status report
// (DaemonStatusReporter) and the periodic loops (OrchestratorLoops).
// Callers reach the part they need through its accessor. Itself it keeps
// what ties the parts together over an agent's life: the publication of the
// server's command lane, the server's stops, the cloud terminal mirrors,
// re-registration after a reconnect, the restored recordings and disposal
// in named, guarded steps.
//
// Loop-only: every member runs on the executor it was built with, so a
// section without co_await needs no lock (the table, status, capacity and
// processor sections). The gates held across waits (each agent's status-send
// gate, the report ordering gate) are AsyncGates; the run-end latches on the
// agent record are atomic and claimed once.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/shared.h"
#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/contracts/agent_control_records.h"
#include "core/contracts/command_ack_records.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/contracts/harness_inventory_record.h"
#include "core/contracts/launch_command_records.h"
#include "core/logging/log.h"
#include "daemon/control/admission_fence.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/reaping/agent_process_recovery.h"
#include "daemon/hub/command_lane.h"
#include "daemon/orchestrator/launch/launch_admission.h"
#include "daemon/orchestrator/launch/launch_tracking.h"
#include "daemon/orchestrator/launch/transcript_discovery.h"
#include "daemon/orchestrator/steering/dispatched_input_ledger.h"
#include "daemon/orchestrator/steering/agent_hooks.h"
#include "daemon/orchestrator/steering/agent_steering.h"
#include "daemon/orchestrator/steering/orchestrator_steering.h"

#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/orchestrator/orchestrator_loops.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/reaping/orchestrator_reaping.h"
#include "daemon/orchestrator/reaping/reviewer_reaping.h"
#include "daemon/orchestrator/reports/daemon_status_reporter.h"
#include "daemon/orchestrator/reports/title_hooks.h"
#include "daemon/orchestrator/stop/agent_run_end.h"
#include "daemon/orchestrator/stop/agent_traces.h"

namespace drav {

class CloudTerminalSink;

struct AgentOrchestratorOptions {
  // The daemon's instance id (this run's), reported with run ends.
  std::string instance_id;
  // The configured epoch; empty: a fresh random one.
  std::string epoch;
  // The tool's own program and what its what's-done child is given.
  std::string tool_path;
  std::string server_url;
  std::string config_root;

  // Cancelled when the host stops; linked into the shutdown token.
  CancelToken stopping;

  bool defer_processor_publication = false;
  // Required for launches.
  ILaunchPipeline* pipeline = nullptr;
  ILaunchConsent* consent = nullptr;

  // Optional.
  const Clock* clock = nullptr;              // default: SystemClock()
  DaemonStatusNotifier* notifier = nullptr;  // default: its own
  AgentProcessRecovery* recovery = nullptr;
  IAgentRecorder* recorder = nullptr;
  // Per vendor: removes what the launcher prepared.
  std::map<std::string, std::shared_ptr<IHostedAgentLauncher>> launchers;
  // The reviewer limits and the Codex approval wait.
  SteeringSettings steering;

  // Periodic loops and re-registration. Without a link the orchestrator
  // runs no loop but the status report.
  OrchestratorLoopOptions loops;
};

// The orchestrator's collaborators that the composition chooses, each
// required: a part the daemon does not have is its named null object
// (NoAgentTraces, NoStoredSignIn, NoPeriodicWork, NoAttachedSessions,
// NoFailedLaunchRecords, NoUnlinkedWarning, NoSessionFollowers, NoResumeLedger,
// NoTerminalMirrors, NoInputJournal, NoBorrowedSnapshots,
// NoAttachmentFetcher, NoPromptBroker, NoInPlaceResume, NoAccountLabels).
struct AgentOrchestratorParts {
  std::shared_ptr<IAgentTraces> traces;
  std::shared_ptr<ISignInRefresh> sign_in;
  // Ticked every 60 s each (after a reconnect link exists).
  std::shared_ptr<IPeriodicWork> spool_drain;
  std::shared_ptr<IPeriodicWork> title_resolution;
  std::shared_ptr<IAttachedSessions> attached_sessions;
  // Run end.
  std::shared_ptr<IAgentStatusSend> status_send;
  std::shared_ptr<IFailedLaunchRecords> failed_launches;
  // Transcript discovery: what follows a linked session, and the resume
  // ledger that learns it.
  std::shared_ptr<IUnlinkedWarning> unlinked_warning;
  std::shared_ptr<ISessionFollowers> session_followers;
  std::shared_ptr<IResumeLedger> resume_ledger;
  // Steering.
  std::shared_ptr<ITerminalMirrors> terminal_mirrors;
  std::shared_ptr<IInputJournal> input_journal;
  std::shared_ptr<IBorrowedSnapshots> borrowed_snapshots;
  std::shared_ptr<IAttachmentFetcher> attachments;
  std::shared_ptr<IPromptBroker> prompts;
  // Admission: the capacity limit, the command lane published (the hub's
  // sequenced command processor), the signed-in user an owner's claim is
  // checked against, and the directory of a resume in place.
  std::shared_ptr<IAgentLimit> limit;
  std::shared_ptr<ICommandLaneFactory> lanes;
  std::shared_ptr<ISignedInUser> user;
  std::shared_ptr<IInPlaceResume> in_place;
  // The status rows' account labels and the status report's inventory.
  std::shared_ptr<IAccountLabels> account_labels;
  std::shared_ptr<IHarnessInventorySource> harness_inventory;
};

class AgentOrchestrator {
 public:
  using AgentPtr = std::shared_ptr<AgentInstance>;

  static constexpr std::chrono::seconds kShutdownReportBudget = AgentRunEnd::kShutdownReportBudget;

  // Publishes the command lane unless deferred, and starts the status
  // report loop. `hub` and `fence` outlive it.
  AgentOrchestrator(boost::asio::any_io_executor executor, IOrchestratorHub& hub, AdmissionFence& fence,
                    AgentOrchestratorOptions options, AgentOrchestratorParts parts, Logger logger);
  // Over `table`, made before the orchestrator so that the parts built
  // before it read the agents there (over `options.notifier`, required).
  AgentOrchestrator(boost::asio::any_io_executor executor, IOrchestratorHub& hub, AdmissionFence& fence,
                    AgentOrchestratorOptions options, AgentOrchestratorParts parts, Shared<AgentTable> table,
                    Logger logger);
  AgentOrchestrator(const AgentOrchestrator&) = delete;
  AgentOrchestrator& operator=(const AgentOrchestrator&) = delete;
  ~AgentOrchestrator();

  const std::string& Epoch() const { return epoch_; }
  // The parts it was composed with (the composition test reads them).
  const AgentOrchestratorParts& Parts() const { return parts_; }
  DaemonStatusNotifier& Notifier() { return *notifier_; }
  const Clock& clock() const { return clock_; }
  CancelToken ShutdownToken() const { return shutdown_.Token(); }
  bool IsShuttingDown() const { return shutdown_.IsCancelled(); }

  // The one agent table every part is given.
  AgentTable& Table() { return table_; }
  const AgentTable& Table() const { return table_; }
  // Kept for the resume and hand-off callers, which read the table here.
  AgentPtr Find(const std::string& agent_id) const { return table_.Find(agent_id); }
  std::vector<AgentPtr> Agents() const { return table_.Agents(); }
  void SetResolvedTitle(AgentInstance& agent, std::optional<std::string> title);
  void SetResolvedModel(AgentInstance& agent, std::optional<std::string> model);
  // A table agent, an attached session, a pid record or a resume entry.
  bool IsKnownStopTarget(const std::string& agent_id) const;
  // Whether an agent here runs the session `session_id` or the process `pid`.
  bool Hosts(std::string_view session_id, int pid) const { return Hosts(table_, session_id, pid); }
  static bool Hosts(const AgentTable& table, std::string_view session_id, int pid);

  // The command lane.
  std::shared_ptr<ICommandLane> Processor() const { return processor_; }
  // Publishes the lane; it runs once the inline commands running now ended.
  void PublishSequencedProcessor();
  std::shared_ptr<ICommandLane> SnapshotProcessorReservingInlineSlot();
  void ReleaseInlineSlot();

  // The server confirmed outcomes up to `up_to_seq` of `epoch`.
  void HandleAckProcessedPrefix(const std::string& epoch, int64_t up_to_seq) {
    if (processor_) processor_->AckPrefix(epoch, up_to_seq);
  }
  // The server took these resolved startup candidates.
  void HandleAckResolvedCandidates(const std::vector<ResolvedCandidateAck>& entries);

  // The parts, each over the table.
  LaunchAdmission& Admission() { return *admission_; }
  const LaunchAdmission& Admission() const { return *admission_; }
  AgentRunEnd& RunEnd() { return *run_end_; }
  AgentSteering& Steering() { return *steering_; }
  AgentHooks& Hooks() { return *hooks_; }
  ReviewerReaping& Reaping() { return *reaping_; }
  TranscriptDiscovery& Discovery() { return *discovery_; }
  DaemonStatusReporter& StatusReport() { return *status_; }
  const DaemonStatusReporter& StatusReport() const { return *status_; }
  OrchestratorLoops& Loops() { return *loops_; }

  // Stopping: the server's sequenced and unsequenced stops.
  boost::asio::awaitable<void> HandleStopAgentV2(StopAgentV2 command);
  boost::asio::awaitable<void> HandleUnsequencedStopAgent(std::string agent_id);
  // Kept for the resume callers.
  boost::asio::awaitable<bool> StopAgentCoreAsync(AgentPtr agent) {
    return run_end_->StopAgentCoreAsync(std::move(agent));
  }
  boost::asio::awaitable<void> AwaitGracefulExitAsync(AgentPtr agent, std::chrono::nanoseconds window,
                                                      CancelToken cancel) {
    return run_end_->AwaitGracefulExitAsync(std::move(agent), window, std::move(cancel));
  }
  // At start-up: the recorder takes up what a previous daemon left and
  // settles what did not come back (no agent of an earlier run is resumed).
  boost::asio::awaitable<void> RestoreRecordingsAsync();

  // Cloud terminal mirrors: started for an agent the server sees, taken out
  // of the live set when stopped, all stopped at disposal.
  std::shared_ptr<CloudTerminalSink> TryStartCloudSink(AgentInstance& agent);
  void RemoveCloudSink(const std::shared_ptr<CloudTerminalSink>& sink);
  const std::string& InstanceId() const { return options_.instance_id; }

  // Runs once; a second call returns at once. Completes with the failure of
  // the agents' shutdown (after the closing steps), else normally.
  boost::asio::awaitable<void> DisposeAsync();

  void PulseStatus() { Pulse(); }
  boost::asio::any_io_executor Executor() const { return executor_; }

  // ---- Re-registration after a reconnect ----
  static constexpr int kReRegisterAttempts = 3;
  static constexpr std::chrono::milliseconds kReRegisterPause{250};
  // Registers every live, reported agent again on a new hub connection.
  boost::asio::awaitable<void> ReRegisterAgentsAsync();
  // Whether the last shutdown request asked to end the agents.
  bool EndsAgentsOnShutdown() const {
    return options_.loops.end_agents_on_shutdown && options_.loops.end_agents_on_shutdown->load();
  }
  // ---- end of re-registration ----

  // ---- Session ids of an agent and sessions its person disabled ----
  // Its own session id, the vendor's, the resumed one, its ACP session's
  // when the runtime is a transcript source, and those its transcript
  // moved to.
  static AgentSessionFacts SessionFactsOf(const AgentInstance& agent);
  // Whether `session_id`, or any session of the agent `agent_id` in the
  // table, is one its person disabled (a marker under the configuration
  // root). The server connection sends no session end and no live shutdown
  // report for such an agent.
  bool RanDisabledSession(std::string_view agent_id, std::optional<std::string_view> session_id) const;
  // ---- end of session ids and disabled sessions ----

 private:
  struct OwnTable {};
  // Over `table`, or a table of its own when `table` is empty.
  AgentOrchestrator(boost::asio::any_io_executor executor, IOrchestratorHub& hub, AdmissionFence& fence,
                    AgentOrchestratorOptions options, AgentOrchestratorParts parts, std::shared_ptr<AgentTable> table,
                    Logger logger, OwnTable);

  boost::asio::awaitable<Result<CommandOutcome>> StopExecutedAsync(std::string agent_id);
  boost::asio::awaitable<void> RunQueuedStop(std::string agent_id);
  boost::asio::awaitable<void> StopAgentsForShutdownAsync(std::vector<AgentPtr> agents);
  void Pulse() { notifier_->Pulse(); }
  void Watch(std::string name, boost::asio::awaitable<void> task);

  boost::asio::any_io_executor executor_;
  IOrchestratorHub& hub_;
  AdmissionFence& fence_;
  AgentOrchestratorOptions options_;
  AgentOrchestratorParts parts_;
  Logger logger_;
  const Clock& clock_;
  std::unique_ptr<DaemonStatusNotifier> own_notifier_;
  DaemonStatusNotifier* notifier_;
  std::string epoch_;
  CancelSource shutdown_;
  TaskScope tasks_;
  std::atomic<int32_t> disposed_{0};

  // The table it was given, or its own (over its own notifier, when it is
  // given none).
  std::shared_ptr<AgentTable> table_owner_;
  AgentTable& table_;

  std::shared_ptr<ICommandLane> processor_;
  int32_t inline_slots_ = 0;
  // Set when the last inline slot is released while a lane waits for it.
  std::optional<Completion<Done>> drain_signal_;

  std::set<std::shared_ptr<CloudTerminalSink>> mirrors_;
  bool mirrors_closed_ = false;

  // Steering running agents.
  class SteeringFollowUps;
  std::unique_ptr<SteeringFollowUps> steering_follow_ups_;
  std::unique_ptr<AgentSteering> steering_;
  std::unique_ptr<AgentHooks> hooks_;

  // Reviewer reaping and parking.
  class ReviewerStop;
  std::unique_ptr<ReviewerStop> reviewer_stop_;
  std::unique_ptr<ReviewerReaping> reaping_;

  // Launch admission, over the command lane published here.
  class LaunchLane;
  std::unique_ptr<LaunchLane> launch_lane_;
  std::unique_ptr<LaunchAdmission> admission_;

  // The status report, over the table, admission and the lane.
  std::unique_ptr<DaemonStatusReporter> status_;

  // The stop sequence and the end of a run.
  class RunEndFollowUps;
  std::unique_ptr<RunEndFollowUps> run_end_follow_ups_;
  std::unique_ptr<AgentRunEnd> run_end_;

  // Transcript discovery.
  std::unique_ptr<TranscriptDiscovery> discovery_;

  // ---- Periodic loops and re-registration after a reconnect ----
  std::unique_ptr<OrchestratorLoops> loops_;
  boost::asio::awaitable<Result<void>> ReRegisterAgentAsync(AgentPtr agent);
  // ---- end of periodic loops and re-registration ----
};

}  // namespace drav
