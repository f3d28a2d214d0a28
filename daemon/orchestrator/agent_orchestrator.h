#pragma once

// The daemon's single owner of hosted agents. It owns the agent table
// (AgentTable) and composes the pieces that work on it, each its own class:
// launch admission (LaunchAdmission), steering running agents
// (AgentSteering), the permission bridge's hooks (AgentHooks), reviewer
// reaping (ReviewerReaping), and stopping and the end of a run
// (AgentRunEnd). Itself it keeps the publication of the server's command
// lane, the daemon status report, the periodic loops and disposal in named,
// guarded steps, and forwards its public calls to the pieces.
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
#include "daemon/orchestrator/steering/dispatched_input_ledger.h"
#include "daemon/orchestrator/steering/agent_hooks.h"
#include "daemon/orchestrator/steering/agent_steering.h"
#include "daemon/orchestrator/steering/orchestrator_steering.h"

#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/reaping/orchestrator_reaping.h"
#include "daemon/orchestrator/reaping/reviewer_reaping.h"
#include "daemon/orchestrator/reports/title_hooks.h"
#include "daemon/orchestrator/stop/agent_run_end.h"
#include "daemon/orchestrator/stop/agent_traces.h"

namespace drav {

class CloudTerminalSink;

// An activity clock's readings for a status row.
ActivityReading ReadActivityClock(const AgentActivityClock& clock);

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

  // Required.
  IOrchestratorHub* hub = nullptr;
  AdmissionFence* fence = nullptr;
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

  static constexpr std::chrono::seconds kStatusReportSendTimeout{30};
  static constexpr std::chrono::seconds kStatusReportPeriod{60};
  static constexpr std::chrono::seconds kShutdownReportBudget = AgentRunEnd::kShutdownReportBudget;
  static constexpr std::chrono::hours kHarnessInventoryStaleAfter{6};

  // Publishes the command lane unless deferred, and starts the status
  // report loop.
  AgentOrchestrator(boost::asio::any_io_executor executor, AgentOrchestratorOptions options,
                    AgentOrchestratorParts parts, Logger logger);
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

  // Agent table and status: the one table every piece is given.
  AgentTable& Table() { return table_; }
  const AgentTable& Table() const { return table_; }
  void SetAgentStatus(AgentInstance& agent, std::string_view status);
  void PublishAgent(const AgentPtr& agent);
  void UnpublishAgent(const std::string& agent_id);
  void SetResolvedTitle(AgentInstance& agent, std::optional<std::string> title);
  void SetResolvedModel(AgentInstance& agent, std::optional<std::string> model);
  AgentPtr Find(const std::string& agent_id) const;
  std::vector<AgentPtr> Agents() const;
  int32_t ActiveCount() const;
  // (status version, active count), read together.
  std::pair<int64_t, int32_t> ActiveCountSnapshot() const;
  // Table size plus quarantined processes; every status counts.
  int32_t EffectiveCount() const { return admission_->EffectiveCount(); }
  // Admitted launches in flight (busy for the restart coordinator).
  int32_t AdmittedLaunches() const { return admission_->AdmittedLaunches(); }
  AgentLiveness ReadLiveness(const std::string& agent_id) const;
  std::vector<QuarantinedAgentInfo> QuarantineSnapshot() const;
  bool IsKnownStopTarget(const std::string& agent_id) const;
  bool IsLiveJournalStem(std::string_view stem) const;
  bool Hosts(std::string_view session_id, int pid) const;

  // Capacity (LaunchAdmission).
  using CapacityReservation = LaunchAdmission::CapacityReservation;
  std::unique_ptr<CapacityReservation> TryReserveCapacity() { return admission_->TryReserveCapacity(); }
  int32_t Reservations() const { return admission_->Reservations(); }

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

  // Launch admission (LaunchAdmission).
  LaunchAdmission& Admission() { return *admission_; }
  boost::asio::awaitable<void> HandleLaunchAgent(LaunchAgentCommand command) {
    return admission_->HandleLaunchAgent(std::move(command));
  }
  std::vector<std::shared_ptr<CancellableLaunch>> CancellableLaunchesFor(const std::string& agent_id) const {
    return admission_->CancellableLaunchesFor(agent_id);
  }
  using PendingLaunchScope = LaunchAdmission::PendingLaunchScope;
  std::unique_ptr<PendingLaunchScope> TrackPendingLaunch(PendingLaunch launch) {
    return admission_->TrackPendingLaunch(std::move(launch));
  }

  // Stopping.
  boost::asio::awaitable<void> HandleStopAgentV2(StopAgentV2 command);
  boost::asio::awaitable<void> HandleUnsequencedStopAgent(std::string agent_id);
  // The stop sequence and the end of a run (AgentRunEnd).
  AgentRunEnd& RunEnd() { return *run_end_; }
  boost::asio::awaitable<void> HandleStopAgent(std::string agent_id) {
    return run_end_->HandleStopAgent(std::move(agent_id));
  }
  boost::asio::awaitable<bool> StopAgentCoreAsync(AgentPtr agent) {
    return run_end_->StopAgentCoreAsync(std::move(agent));
  }
  boost::asio::awaitable<void> FinalizeAgentRunAsync(AgentPtr agent) {
    return run_end_->FinalizeAgentRunAsync(std::move(agent));
  }
  boost::asio::awaitable<void> CleanupAgentAsync(std::string agent_id) {
    return run_end_->CleanupAgentAsync(std::move(agent_id));
  }
  static std::optional<std::string> StopReasonCode(const AgentInstance& agent) {
    return AgentRunEnd::StopReasonCode(agent);
  }
  static bool VerdictForbidsNonFailureStatus(const AgentInstance& agent) {
    return AgentRunEnd::VerdictForbidsNonFailureStatus(agent);
  }
  boost::asio::awaitable<void> ReportAgentsEndedForShutdownAsync() {
    return run_end_->ReportAgentsEndedForShutdownAsync();
  }
  // At start-up: the recorder takes up what a previous daemon left and
  // settles what did not come back (no agent of an earlier run is resumed).
  boost::asio::awaitable<void> RestoreRecordingsAsync();
  void SpawnWhatsDoneGenerator(const std::string& session_id) { run_end_->SpawnWhatsDoneGenerator(session_id); }

  // Status report.
  DaemonStatusReport BuildStatusReport(std::optional<std::string> echo_nonce);
  boost::asio::awaitable<void> SendDaemonStatusReportOnceAsync(std::optional<std::string> echo_nonce);
  std::vector<std::string> LiveAgentIds() const;
  std::vector<LiveAgentInfo> BuildLiveAgents() const;
  RecoverySnapshot TakeRecoverySnapshot() const;
  bool ComputeStartupReapComplete() const;
  void RefreshHarnessInventoryIfStale();
  std::optional<HarnessInventory> CurrentHarnessInventory() const { return inventory_; }

  // Cloud terminal mirrors.
  std::shared_ptr<CloudTerminalSink> TryStartCloudSink(AgentInstance& agent);

  // Runs once; a second call returns at once. Completes with the failure of
  // the agents' shutdown (after the closing steps), else normally.
  boost::asio::awaitable<void> DisposeAsync();

  // Steering running agents (AgentSteering): typed input, raw input and
  // keys, resize, compaction. Reviewer reap claims stay here.
  static constexpr std::chrono::seconds kCompactionRunningFor = AgentSteering::kCompactionRunningFor;
  static constexpr int kResumeHoldLimit = 8;
  AgentSteering& Steering() { return *steering_; }
  DispatchedInputLedger& InputLedger() { return steering_->InputLedger(); }
  boost::asio::awaitable<void> HandleSendInput(SendInputCommand command) {
    return steering_->HandleSendInput(std::move(command));
  }
  boost::asio::awaitable<void> DeliverSendInputAsync(SendInputCommand command) {
    return steering_->DeliverSendInputAsync(std::move(command));
  }
  boost::asio::awaitable<InputDeliveryOutcome> DeliverInputAsync(AgentPtr agent, std::string text,
                                                                 std::optional<std::vector<std::string>> attachment_ids,
                                                                 std::optional<json::Guid> dispatch_id,
                                                                 bool owner_input, bool only_when_awaiting) {
    return steering_->DeliverInputAsync(std::move(agent), std::move(text), std::move(attachment_ids), dispatch_id,
                                        owner_input, only_when_awaiting);
  }
  void AcknowledgeInput(const SendInputCommand& command) { steering_->AcknowledgeInput(command); }
  boost::asio::awaitable<void> ReportInputDroppedAsync(SendInputCommand command, std::string reason) {
    return steering_->ReportInputDroppedAsync(std::move(command), std::move(reason));
  }
  boost::asio::awaitable<void> HandleSendRawInput(SendRawInputCommand command) {
    return steering_->HandleSendRawInput(std::move(command));
  }
  boost::asio::awaitable<void> HandleSendSpecialKey(std::string agent_id, std::string key) {
    return steering_->HandleSendSpecialKey(std::move(agent_id), std::move(key));
  }
  void HandleResizeTerminal(const std::string& agent_id, int32_t cols, int32_t rows) {
    steering_->HandleResizeTerminal(agent_id, cols, rows);
  }
  boost::asio::awaitable<void> HandleCompactAgent(CompactAgentCommand command) {
    return steering_->HandleCompactAgent(std::move(command));
  }
  bool IsClosingToInput(const AgentInstance& agent) const { return AgentSteering::IsClosingToInput(agent); }
  std::optional<std::string> StartCompaction(AgentInstance& agent, json::Guid dispatch_id,
                                             std::optional<InputWrite>& write) {
    return steering_->StartCompaction(agent, dispatch_id, write);
  }
  std::vector<ReapCandidate> FindReviewersToReap() const { return reaping_->FindReviewersToReap(); }
  // The permission bridge's hooks and the activity clocks (AgentHooks).
  static constexpr std::chrono::seconds kQuietTurn = AgentHooks::kQuietTurn;
  static constexpr int64_t kSubagentStartTrustMs = AgentHooks::kSubagentStartTrustMs;
  AgentHooks& Hooks() { return *hooks_; }
  std::optional<AttributedAgent> HandleAttributePermission(const PermissionAttribution& request) const {
    return hooks_->HandleAttributePermission(request);
  }
  void HandleInputWait(const std::string& agent_id, bool waiting, bool from_subagent) {
    hooks_->HandleInputWait(agent_id, waiting, from_subagent);
  }
  void HandleSessionStart(const std::string& agent_id) { hooks_->HandleSessionStart(agent_id); }
  void HandleToolSettled(const std::string& agent_id, const ToolSettledNotice& notice) {
    hooks_->HandleToolSettled(agent_id, notice);
  }
  void HandleSubagent(const std::string& agent_id, const std::string& subagent_id, bool live, int64_t at_ms) {
    hooks_->HandleSubagent(agent_id, subagent_id, live, at_ms);
  }
  void StartHookTimers() { hooks_->StartHookTimers(); }
  void CloseHookTimers() { hooks_->CloseHookTimers(); }
  bool RescheduleQuietTurn(bool pulse) { return hooks_->RescheduleQuietTurn(pulse); }
  void RescheduleSubagentExpiry(bool changed) { hooks_->RescheduleSubagentExpiry(changed); }
  std::shared_ptr<AgentActivityClock> CreateActivityClock() { return hooks_->CreateActivityClock(); }

  // Launch pipeline and output pump.
  // Takes a stopped mirror out of the live set.
  void RemoveCloudSink(const std::shared_ptr<CloudTerminalSink>& sink);
  // Starts a status send of the agent (none when nothing was started).
  std::optional<Completion<Done>> StartAgentStatusSend(AgentInstance& agent, std::string status);
  const std::string& InstanceId() const { return options_.instance_id; }
  // 0 or less: unlimited.
  int32_t MaxConcurrentAgents() const { return admission_->MaxConcurrentAgents(); }

  // Stopping, reviewer reaping and parking, agents at shutdown, transcript
  // discovery.
  static constexpr std::chrono::seconds kReapClaimSectionWait = ReviewerReaping::kReapClaimSectionWait;
  static constexpr std::chrono::seconds kDiscoveryPollInterval{2};
  boost::asio::awaitable<void> AwaitGracefulExitAsync(AgentPtr agent, std::chrono::nanoseconds window,
                                                      CancelToken cancel) {
    return run_end_->AwaitGracefulExitAsync(std::move(agent), window, std::move(cancel));
  }
  // Reviewer reaping and parking (ReviewerReaping).
  ReviewerReaping& Reaping() { return *reaping_; }
  static bool IsResumableReviewer(const AgentInstance& agent) { return ReviewerReaping::IsResumableReviewer(agent); }
  boost::asio::awaitable<bool> TryClaimReapAsync(ReapCandidate candidate, CancelToken cancel) {
    return reaping_->TryClaimReapAsync(std::move(candidate), std::move(cancel));
  }
  boost::asio::awaitable<void> ReapReviewerAsync(ReapCandidate candidate) {
    return reaping_->ReapReviewerAsync(std::move(candidate));
  }
  boost::asio::awaitable<void> ParkReviewerAsync(ReapCandidate candidate, CancelToken cancel) {
    return reaping_->ParkReviewerAsync(std::move(candidate), std::move(cancel));
  }
  // Polls `locator` until the agent's transcript is found, its output ends,
  // it exits or the daemon stops; never fails.
  boost::asio::awaitable<void> RunDiscoveryAsync(AgentPtr agent, TranscriptLocator locator);

  // Local control: the launches still in admission, for the status rows.
  std::vector<PendingLaunch> PendingLaunches() const { return admission_->PendingLaunches(); }
  bool HasPendingLaunch(const std::string& agent_id) const { return admission_->HasPendingLaunch(agent_id); }
  void PulseStatus() { Pulse(); }
  boost::asio::any_io_executor Executor() const { return executor_; }

  // ---- Periodic loops and re-registration after a reconnect ----
  static constexpr std::chrono::seconds kAgentHeartbeatPeriod{30};
  static constexpr std::chrono::seconds kTokenRefreshPeriod{60};
  static constexpr std::chrono::seconds kTitleResolvePeriod{60};
  // An agent still starting this long after its last output is stopped.
  static constexpr std::chrono::seconds kStartupStallLimit{90};
  static constexpr int kReRegisterAttempts = 3;
  static constexpr std::chrono::milliseconds kReRegisterPause{250};
  // One agent-heartbeat tick: quarantine retry and orphan sweep started,
  // the stuck-start watchdog, and a run heartbeat per reported agent.
  void AgentHeartbeatTick();
  // Registers every live, reported agent again on a new hub connection.
  boost::asio::awaitable<void> ReRegisterAgentsAsync();
  // Whether the last shutdown request asked to end the agents.
  bool EndsAgentsOnShutdown() const {
    return options_.loops.end_agents_on_shutdown && options_.loops.end_agents_on_shutdown->load();
  }
  // ---- end of periodic loops and re-registration ----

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
  boost::asio::awaitable<Result<CommandOutcome>> StopExecutedAsync(std::string agent_id);
  boost::asio::awaitable<void> RunQueuedStop(std::string agent_id);
  std::optional<Completion<Done>> TrySendAgentStatus(AgentInstance& agent, std::string status) {
    return run_end_->TrySendAgentStatus(agent, std::move(status));
  }
  boost::asio::awaitable<void> RunStatusReportLoopAsync();
  boost::asio::awaitable<void> StopAgentsForShutdownAsync(std::vector<AgentPtr> agents);
  void Pulse() { notifier_->Pulse(); }
  void Watch(std::string name, boost::asio::awaitable<void> task);

  boost::asio::any_io_executor executor_;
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

  AgentTable table_;

  std::shared_ptr<ICommandLane> processor_;
  int32_t inline_slots_ = 0;
  // Set when the last inline slot is released while a lane waits for it.
  std::optional<Completion<Done>> drain_signal_;

  std::set<std::shared_ptr<CloudTerminalSink>> mirrors_;
  bool mirrors_closed_ = false;

  AsyncGate status_send_gate_;
  std::optional<HarnessInventory> inventory_;
  std::optional<Clock::SteadyTime> inventory_evaluated_at_;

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

  // The stop sequence and the end of a run.
  class RunEndFollowUps;
  std::unique_ptr<RunEndFollowUps> run_end_follow_ups_;
  std::unique_ptr<AgentRunEnd> run_end_;

  // Transcript discovery.
  boost::asio::awaitable<void> OnTranscriptFound(AgentPtr agent, FoundTranscript found, CancelToken cancel);

  // ---- Periodic loops and re-registration after a reconnect ----
  void StartPeriodicLoops();
  boost::asio::awaitable<void> RunHeartbeatLoopAsync(CancelToken token);
  boost::asio::awaitable<void> RunDaemonHeartbeatLoopAsync(CancelToken token);
  boost::asio::awaitable<void> RunTokenRefreshLoopAsync(CancelToken token);
  // Ticks `tick` every `period`; a failing tick is logged with `fault`.
  boost::asio::awaitable<void> RunTickLoopAsync(std::chrono::nanoseconds period,
                                                std::function<boost::asio::awaitable<void>(CancelToken)> tick,
                                                std::string fault, CancelToken token);
  boost::asio::awaitable<Result<void>> ReRegisterAgentAsync(AgentPtr agent);
  std::unique_ptr<DaemonHeartbeatLoop> hub_ping_loop_;
  std::shared_ptr<TokenRefreshLoop> token_refresh_loop_;
  // ---- end of periodic loops and re-registration ----
};

}  // namespace drav
