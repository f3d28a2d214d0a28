#pragma once

// What the agent orchestrator needs of the rest of the daemon: the hub's
// reports, the consent gate, the launch pipeline and the recorder. The host
// passes each at construction (tests pass fakes).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/cancellation.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/contracts/agent_report_records.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/contracts/launch_command_records.h"
#include "core/contracts/policy_records.h"
#include "core/json/values.h"
#include "core/process/process_start_token.h"
#include "core/resume/resume_ledger_entry.h"
#include "daemon/hub/command_lane.h"
#include "daemon/hub/daemon_registration.h"
#include "daemon/hub/hub_reports.h"
#include "daemon/permissions/launch_consent_engine.h"
#include "daemon/recording/recorder_collaborators.h"
#include "daemon/runtimes/terminal_output_buffer.h"

namespace drav {

class AgentInstance;
class LaunchHold;
class SourceLeaseKeeper;
struct WorktreeInfo;

// The orchestrator's reports to the server, as the hub connection sends
// them. Every call is best effort: a failure is answered, never thrown.
class IOrchestratorHub {
 public:
  virtual ~IOrchestratorHub() = default;
  virtual boost::asio::awaitable<Result<void>> LaunchFailedAsync(LaunchFailed report) = 0;
  virtual boost::asio::awaitable<Result<void>> AgentStatusChangedAsync(AgentStatusChanged report) = 0;
  virtual boost::asio::awaitable<Result<EndAgentSessionResult>> EndAgentSessionAsync(std::string agent_id) = 0;
  virtual boost::asio::awaitable<Result<void>> AgentUnregisteredAsync(AgentUnregistered report) = 0;
  virtual boost::asio::awaitable<Result<void>> DaemonStatusReportAsync(DaemonStatusReport report) = 0;
  virtual boost::asio::awaitable<Result<void>> ShutdownReportAsync(ShutdownReport report) = 0;
  // Queued for posting; never waits.
  virtual void EnqueueRunStopped(const std::string& agent_id, AgentRunStopped event) = 0;
  virtual void EnqueueRunHeartbeat(const std::string& agent_id, AgentRunHeartbeat event) = 0;
  // The policy documents an agent was launched with.
  virtual void EnqueuePolicySnapshot(const std::string& agent_id, PolicySnapshotUploadV1 upload) = 0;
  // Forgets the agent's ACP session binding, so a reconnect does not
  // announce it again.
  virtual void RemoveAcpSessionBinding(const std::string& agent_id) = 0;

  // Steering's answers to dispatched input.
  virtual boost::asio::awaitable<Result<void>> SendInputAckedAsync(std::string agent_id, json::Guid dispatch_id) = 0;
  virtual boost::asio::awaitable<Result<void>> SendInputRejectedAsync(std::string agent_id, std::string reason,
                                                                      json::Guid dispatch_id) = 0;
  virtual boost::asio::awaitable<Result<void>> SendTerminalDimensionsAsync(std::string agent_id, int32_t columns,
                                                                           int32_t rows) = 0;
  // Tells the server a reviewer is parked; without a connection, no
  // definite answer (the reviewer is left running and unclaimed).
  virtual boost::asio::awaitable<ParkAnswer> ReportParticipantParkedAsync(std::string agent_id,
                                                                          std::string session_id, std::string reason,
                                                                          CancelToken cancel) = 0;
};

struct LaunchConsentDecision {
  bool allowed = false;
  std::string reason;
  std::string source;
};

class ILaunchConsent {
 public:
  virtual ~ILaunchConsent() = default;
  // The error "cancelled" when `cancel` fired first.
  virtual boost::asio::awaitable<Result<LaunchConsentDecision>> DecideAsync(std::string agent_id,
                                                                            LaunchConsentRequest request,
                                                                            CancelToken cancel) = 0;
  // Enters an allowed launch the daemon decided itself (a resumed or
  // continued agent) in the decision log: `source` is "resume" or
  // "continue", `detail` the earlier launch's consent source.
  virtual LaunchConsentDecision Done(std::string agent_id, LaunchConsentRequest request, std::string source,
                                     std::string detail) = 0;
};

// The origin a local spawn writes in its resume entry.
inline constexpr char kLocalSpawnOrigin[] = "local";

// What rides along a launch that brings an agent back from the resume
// ledger (a restart's relaunch, a resume in place): what it resumes and
// where, and what the pipeline met on the way.
struct ResumeLaunch {
  // The entry the launch brings back.
  ResumeLedgerEntry entry;
  // Where the agent works: used as it is, never made or removed by the
  // pipeline.
  std::shared_ptr<const WorktreeInfo> worktree;
  // Set by the pipeline once the agent exists.
  std::shared_ptr<AgentInstance> agent;
  // A process of the agent that could not be confirmed stopped after the
  // server refused its registration.
  std::optional<ProcessIncarnation> survivor;
  // The id of the entry being resumed.
  std::string attempt_of;
  // Brought back from this daemon's ledger (a relaunch or a continuation),
  // whose resume holds the entry's id until it ends: its relaunch is the
  // one launch under that id meanwhile.
  bool from_ledger = false;
  // The pipeline leaves the agent's entry to its caller.
  bool defers_ledger = false;
  CancelToken token;
  // The agent comes back idle, without a prompt.
  bool starts_waiting = false;
  // A resume in place: nothing of the agent is kept across a failure.
  bool keeps_nothing = false;
  // The server's refusal of the agent's registration.
  std::optional<std::string> refused_registration;
  std::optional<std::string> account_refusal;

  WorkLocation Work() const { return entry.launch ? entry.launch->work : WorkLocation::kBorrowedCwd; }
  bool IsPrivate() const { return entry.launch && entry.launch->is_private; }
  std::string Origin() const { return entry.launch ? entry.launch->origin : std::string(); }
  // The person spawned it through the control socket.
  bool FromLocalSpawn() const { return Origin() == kLocalSpawnOrigin; }
};

// The launch pipeline after admission: reserves capacity, starts the
// runtime, publishes the agent through its reservation and hands it to the
// output pump, whose end calls FinalizeAgentRunAsync. `on_agent` is called
// as soon as the agent record exists. A cancellation of `cancel` ends it
// with the error "cancelled".
using AgentCallback = std::function<void(const std::shared_ptr<AgentInstance>&)>;

class ILaunchPipeline {
 public:
  virtual ~ILaunchPipeline() = default;
  // `command` outlives the launch: the pipeline reads it, never copies it.
  virtual boost::asio::awaitable<Result<CommandOutcome>> LaunchAdmittedAsync(const LaunchAgentCommand& command,
                                                                             LaunchConsentDecision consent,
                                                                             LaunchHold& hold, CancelToken cancel,
                                                                             AgentCallback on_agent) = 0;
  // A launch that brings an agent back from the resume ledger (a restart's
  // relaunch or continuation, a resume in place) in the workspace it had:
  // the pipeline neither makes `worktree` nor removes it when the launch
  // fails (the agent's kept entry still names it).
  // `resume` outlives the call; the pipeline fills in what it met.
  virtual boost::asio::awaitable<Result<CommandOutcome>> LaunchResumedAsync(const LaunchAgentCommand& command,
                                                                            ResumeLaunch& resume,
                                                                            LaunchConsentDecision consent,
                                                                            LaunchHold& hold, CancelToken cancel,
                                                                            AgentCallback on_agent) = 0;
};

// A server launch that resumes, in its own directory, a vendor session that
// ran outside the daemon.
class AgentRunEnd;
class AgentTable;

// The orchestrator an in-place launch runs in: its loop, its stop, its
// agents and how one of them ends. Admission hands it in with each call.
struct InPlaceHost {
  boost::asio::any_io_executor executor;
  CancelToken shutdown;
  AgentTable& table;
  AgentRunEnd& run_end;
};

class AgentHooks;
class ILaunchLane;
class LaunchAdmission;
class TaskScope;

// What of the orchestrator the launch path (the pipeline and the dispatch
// of the server's launches) runs in, made with the orchestrator before
// either of them: its loop and task scope, its stop, its agents, its
// admission and command lane, the hooks that make each launch's activity
// clock, and how an agent ends. Each part lives as long as the
// orchestrator.
struct OrchestratorLaunchParts {
  boost::asio::any_io_executor executor;
  CancelToken shutdown;
  AgentTable& table;
  LaunchAdmission& admission;
  ILaunchLane& lane;
  AgentHooks& hooks;
  AgentRunEnd& run_end;
  TaskScope& tasks;
};

class IInPlaceResume {
 public:
  virtual ~IInPlaceResume() = default;
  // The "resume_*" code the launch is refused with, none when it may go
  // ahead. Run when the launch is admitted.
  virtual std::optional<std::string> LaunchRefusal(const LaunchAgentCommand& command) = 0;
  // The canonical form of the launch's directory, none when it may not be
  // borrowed.
  virtual std::optional<std::string> AuthorizeDirectory(const LaunchAgentCommand& command) = 0;
  // Starts renewing the server's lease on the source session; the caller
  // disposes it once the launch is over.
  virtual std::unique_ptr<SourceLeaseKeeper> KeepSourceLease(const LaunchAgentCommand& command,
                                                             const InPlaceHost& host) = 0;
  // The launch itself, in `directory` (the one authorised at admission).
  virtual boost::asio::awaitable<Result<CommandOutcome>> LaunchAsync(InPlaceHost host, LaunchAgentCommand command,
                                                                     std::string directory, SourceLeaseKeeper& keeper,
                                                                     LaunchConsentDecision consent, LaunchHold& hold,
                                                                     CancelToken cancel, AgentCallback on_agent) = 0;
};

// The session recorder, when the daemon records sessions.
class IAgentRecorder {
 public:
  virtual ~IAgentRecorder() = default;
  virtual boost::asio::awaitable<void> FinishAgentAsync(std::string agent_id, std::chrono::nanoseconds budget) = 0;
  // `kept` answers which agents' recordings stay listed; it outlives the
  // call.
  virtual boost::asio::awaitable<void> StopAsync(const IRecordingsKeptAtShutdown& kept) = 0;
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
  // At start-up: takes up what a previous daemon of this name left, then,
  // with `running` (which agents run now), settles what did not come back.
  virtual boost::asio::awaitable<void> RestoreAsync(Shared<const IAgentsRunning> running, CancelToken cancel) = 0;
};

// Activity readings of an agent's activity clock for the status rows (by
// default the clock's own: ReadActivityClock).
struct ActivityReading {
  std::optional<uint64_t> activity_seq;
  std::optional<uint64_t> idle_for_ms;
  std::optional<bool> turn_in_flight;
  std::optional<std::string> launch_stage;
};

}  // namespace drav
