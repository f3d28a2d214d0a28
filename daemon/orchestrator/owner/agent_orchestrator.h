#pragma once

// The daemon's single owner of hosted agents. It owns the agent table
// (AgentTable) and builds the parts that work on it, each its own class:
// launch admission (LaunchAdmission), steering running agents
// (AgentSteering), the permission bridge's hooks (AgentHooks), reviewer
// reaping (ReviewerReaping), stopping and the end of a run (AgentRunEnd),
// the agents' end at shutdown (AgentShutdown),
// transcript discovery (TranscriptDiscovery), the daemon status report
// (DaemonStatusReporter), the records kept beside the table (AgentRecords),
// the periodic loops (OrchestratorLoops), the
// published command lane (PublishedCommandLane), the server's stops
// (ServerStops), the cloud terminal mirrors (CloudTerminalMirrors),
// and re-registration after a reconnect (AgentReRegistration); the agents'
// state and its readings (HostedAgentState, HostedAgentReadings) it is
// given or makes. Callers reach the part they need
// through its accessor. Itself it keeps what ties the parts together over an
// agent's life: the restored recordings and disposal in named, guarded
// steps.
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
#include "core/base/shared.h"
#include "core/contracts/agent_control_records.h"
#include "core/contracts/command_ack_records.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/contracts/harness_inventory_record.h"
#include "core/contracts/launch_command_records.h"
#include "core/logging/log.h"
#include "daemon/control/admission_fence.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/hub/command_lane.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/orchestrator/agent_records.h"
#include "daemon/orchestrator/agent_sessions.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/cloud_terminal_mirrors.h"
#include "daemon/orchestrator/hosted_agent_state.h"
#include "daemon/orchestrator/launch/launch_admission.h"
#include "daemon/orchestrator/launch/transcript_discovery.h"
#include "daemon/orchestrator/launch_tracking.h"
#include "daemon/orchestrator/steering/agent_hooks.h"
#include "daemon/orchestrator/steering/agent_steering.h"
#include "daemon/orchestrator/steering/dispatched_input_ledger.h"
#include "daemon/orchestrator/steering/orchestrator_steering.h"

#include "daemon/orchestrator/agent_traces.h"
#include "daemon/orchestrator/launch/server_stops.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/owner/orchestrator_command_lane.h"
#include "daemon/orchestrator/owner/orchestrator_loops.h"
#include "daemon/orchestrator/reaping/orchestrator_reaping.h"
#include "daemon/orchestrator/reaping/reviewer_reaping.h"
#include "daemon/orchestrator/reports/agent_reregistration.h"
#include "daemon/orchestrator/reports/daemon_status_reporter.h"
#include "daemon/orchestrator/reports/hosted_agent_readings.h"
#include "daemon/orchestrator/stop/agent_run_end.h"
#include "daemon/orchestrator/stop/agent_shutdown.h"
#include "daemon/orchestrator/title_hooks.h"

namespace drav {

class CloudTerminalSink;
class ParticipantTombstoneSweep;
struct OrchestratorLocalParts;
struct OrchestratorPumpParts;
struct OrchestratorResumeParts;

struct AgentOrchestratorOptions {
  // The clock every part waits on and the notifier the status report
  // follows; the host's, each outliving the orchestrator.
  const Clock& clock;
  DaemonStatusNotifier& notifier;
  // Finishes an ended agent's recording, and stops the recorder at
  // shutdown.
  IAgentRecorder& recorder;
  // None for an orchestrator over no state directory (one a test builds
  // for its hub alone): no pid record, no resolved-candidates ledger, no
  // orphan sweep.
  std::optional<std::reference_wrapper<AgentProcessRecovery>> recovery;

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

  // Per vendor: removes what the launcher prepared.
  std::map<std::string, std::shared_ptr<IHostedAgentLauncher>> launchers;
  // The reviewer limits and the Codex approval wait.
  SteeringSettings steering;

  // Periodic loops and re-registration. Without a link the orchestrator
  // runs no loop but the status report.
  OrchestratorLoopOptions loops;
};

// The orchestrator's collaborators that the composition chooses, each
// required by type: a part the daemon does not have is its named null
// object (NoStoredSignIn).
struct AgentOrchestratorParts {
  Shared<IAgentTraces> traces;
  Shared<ISignInRefresh> sign_in;
  // Ticked every 60 s each (after a reconnect link exists).
  Shared<IPeriodicWork> spool_drain;
  Shared<IPeriodicWork> title_resolution;
  Shared<IAttachedSessions> attached_sessions;
  // Run end.
  Shared<IAgentStatusSend> status_send;
  Shared<IFailedLaunchRecords> failed_launches;
  // Transcript discovery: what follows a linked session, and the resume
  // ledger that learns it.
  Shared<IUnlinkedWarning> unlinked_warning;
  Shared<ISessionFollowers> session_followers;
  Shared<IResumeLedger> resume_ledger;
  // Steering.
  Shared<ITerminalMirrors> terminal_mirrors;
  Shared<IInputJournal> input_journal;
  Shared<IBorrowedSnapshots> borrowed_snapshots;
  Shared<IAttachmentFetcher> attachments;
  Shared<IPromptBroker> prompts;
  // Admission: the capacity limit and the command lane published (the
  // hub's sequenced command processor).
  Shared<IAgentLimit> limit;
  Shared<ICommandLaneFactory> lanes;
  // The status rows' account labels and the status report's inventory.
  Shared<IAccountLabels> account_labels;
  Shared<IHarnessInventorySource> harness_inventory;
};

class AgentOrchestrator {
 public:
  using AgentPtr = std::shared_ptr<AgentInstance>;

  // Publishes the command lane unless deferred, and starts the status
  // report loop. `hub` outlives it.
  AgentOrchestrator(boost::asio::any_io_executor executor, IOrchestratorHub& hub, AgentOrchestratorOptions options,
                    AgentOrchestratorParts parts, Logger logger);
  // Over `state` and its `readings`, made before the orchestrator so that
  // the parts built before it (the hub link's registration answers among
  // them) read the agents there; the state's epoch is the run's. It follows
  // the registrations told to the state's followers until destroyed.
  AgentOrchestrator(boost::asio::any_io_executor executor, IOrchestratorHub& hub, AgentOrchestratorOptions options,
                    AgentOrchestratorParts parts, Shared<HostedAgentState> state, Shared<HostedAgentReadings> readings,
                    Logger logger);
  AgentOrchestrator(const AgentOrchestrator&) = delete;
  AgentOrchestrator& operator=(const AgentOrchestrator&) = delete;
  ~AgentOrchestrator();

  const std::string& Epoch() const { return epoch_; }
  // The parts it was composed with (the composition test reads them).
  const AgentOrchestratorParts& Parts() const { return parts_; }
  DaemonStatusNotifier& Notifier() { return notifier_; }
  CancelToken ShutdownToken() const { return shutdown_.Token(); }
  bool IsShuttingDown() const { return shutdown_.IsCancelled(); }

  // The one agent table every part is given.
  AgentTable& Table() { return table_; }
  const AgentTable& Table() const { return table_; }
  // What the daemon keeps about agents beside the table.
  AgentRecords& Records() { return records_; }
  const AgentRecords& Records() const { return records_; }

  // The server's command lane, published here unless deferred.
  PublishedCommandLane& Lane() { return *lane_; }

  // What each road built after the orchestrator is given of it, only the
  // parts that road uses: the launch path (the pipeline, the dispatch of
  // the server's launches), the output pump of every launch, local control
  // (the control socket's agent requests) and the resume of an earlier
  // run's agents.
  OrchestratorLaunchParts LaunchParts();
  OrchestratorPumpParts PumpParts();
  OrchestratorLocalParts LocalParts();
  OrchestratorResumeParts ResumeParts();

  // The parts, each over the table.
  LaunchAdmission& Admission() { return *admission_; }
  const LaunchAdmission& Admission() const { return *admission_; }
  AgentRunEnd& RunEnd() { return *run_end_; }
  AgentSteering& Steering() { return *steering_; }
  AgentHooks& Hooks() { return *hooks_; }
  ReviewerReaping& Reaping() { return *reaping_; }
  TranscriptDiscovery& Discovery() { return *discovery_; }
  DaemonStatusReporter& StatusReport() { return *status_; }
  // What the agents read as: liveness, live rows, recovery and quarantine.
  const HostedAgentReadings& Readings() const { return *readings_; }
  OrchestratorLoops& Loops() { return *loops_; }
  ServerStops& Stops() { return *stops_; }
  AgentReRegistration& ReRegistration() { return *reregistration_; }

  // At start-up: the recorder takes up what a previous daemon left and
  // settles what did not come back; an agent being resumed counts as back,
  // so its recording goes on and is handed to the resumed agent.
  boost::asio::awaitable<void> RestoreRecordingsAsync();

  // Runs once; a second call returns at once. Completes with the failure of
  // the agents' shutdown (after the closing steps), else normally.
  boost::asio::awaitable<void> DisposeAsync();

  boost::asio::any_io_executor Executor() const { return executor_; }

 private:
  struct OwnState {};
  // Over `state` and `readings`, or a state (a table over its own notifier,
  // the configured or a fresh epoch) and readings of its own when empty.
  AgentOrchestrator(boost::asio::any_io_executor executor, IOrchestratorHub& hub, AgentOrchestratorOptions options,
                    AgentOrchestratorParts parts, std::shared_ptr<HostedAgentState> state,
                    std::shared_ptr<HostedAgentReadings> readings, Logger logger, OwnState);
  class RegistrationFollowUps;

  boost::asio::any_io_executor executor_;
  IOrchestratorHub& hub_;
  AgentOrchestratorOptions options_;
  AgentOrchestratorParts parts_;
  Logger logger_;
  const Clock& clock_;
  DaemonStatusNotifier& notifier_;
  // The state it was given, or its own.
  std::shared_ptr<HostedAgentState> state_;
  AgentTable& table_;
  std::shared_ptr<HostedAgentReadings> readings_;
  AgentRecords records_;
  std::string epoch_;
  CancelSource shutdown_;
  TaskScope tasks_;
  std::atomic<int32_t> disposed_{0};

  std::unique_ptr<PublishedCommandLane> lane_;
  std::unique_ptr<CloudTerminalMirrors> mirrors_;

  // Steering running agents.
  class SteeringFollowUps;
  std::unique_ptr<SteeringFollowUps> steering_follow_ups_;
  std::unique_ptr<AgentSteering> steering_;
  std::unique_ptr<AgentHooks> hooks_;

  // Reviewer reaping and parking.
  class ReviewerStop;
  std::unique_ptr<ReviewerStop> reviewer_stop_;
  std::unique_ptr<ReviewerReaping> reaping_;

  // Launch admission: capacity, the pending and the cancellable launches.
  std::unique_ptr<LaunchAdmission> admission_;

  // The status report, over the table, admission and the lane.
  std::unique_ptr<DaemonStatusReporter> status_;

  // The stop sequence and the end of a run.
  class RunEndFollowUps;
  std::unique_ptr<RunEndFollowUps> run_end_follow_ups_;
  std::unique_ptr<AgentRunEnd> run_end_;
  std::unique_ptr<ServerStops> stops_;
  std::unique_ptr<AgentShutdown> agent_shutdown_;

  // Transcript discovery.
  std::unique_ptr<TranscriptDiscovery> discovery_;

  // Periodic loops (the agent heartbeat sweeps the participants'
  // tombstones) and re-registration after a reconnect.
  std::unique_ptr<ParticipantTombstoneSweep> tombstones_;
  std::unique_ptr<OrchestratorLoops> loops_;
  std::unique_ptr<AgentReRegistration> reregistration_;
  std::unique_ptr<RegistrationFollowUps> registration_follow_ups_;
};

}  // namespace drav
