#pragma once

// The admitted launch: turns one launch that passed the sequence check, the
// admission fence and consent into a running, published and registered
// agent, or refuses it and undoes everything it took. The answer is the
// command's outcome; a failure never escapes as an error except the
// cancellation of a launch nothing was reported for.
//
// Undo runs on one explicit awaited path, in a fixed order: the pending
// launch row goes first, then the exit's own undo (a started runtime that
// was never published is terminated and disposed; a published agent is
// cleaned up by the orchestrator), then the capacity reservation.
//
// It is built after the orchestrator, over the orchestrator's parts it
// launches into and what runs a launched agent; the orchestrator's side of
// a server launch (LaunchDispatch) is built over the pipeline in turn.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/shared.h"
#include "core/harness/claude/claude_command_probe.h"
#include "core/logging/log.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/orchestrator/launch/launch_preparation.h"
#include "daemon/orchestrator/launch/launch_repo_checks.h"
#include "daemon/orchestrator/launch/launch_watchers.h"
#include "daemon/orchestrator/launch/resume_termination.h"
#include "daemon/orchestrator/launch/session_id_detection.h"
#include "daemon/orchestrator/launch_checks.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/recording_claim.h"
#include "daemon/orchestrator/reports/model_reports.h"
#include "daemon/permissions/permission_bridge_address.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/vendors/probing/installed_version.h"
#include "daemon/vendors/probing/startup_reviewer_floors.h"

namespace drav {

class AgentOutputPump;
struct AgentLaunchFacts;
class ILaunchRegistration;

// What the reviewer certification of a review-flow launch is checked
// against, and the re-advertisement after a refused one.
class IReviewerCertificationFacts {
 public:
  virtual ~IReviewerCertificationFacts() = default;
  // The hub connection's id now; none while there is none.
  virtual std::optional<std::string> CurrentConnectionId() const = 0;
  // Whether an installed version lies inside the server's range expression.
  virtual bool VersionAllowed(std::string_view installed, std::string_view ranges) const = 0;
  // Re-advertises the unattended vendor capabilities after a refusal.
  virtual void RefreshAfterRefusal() = 0;
};

// Binds a launched agent's ACP transcript on the server and forwards it.
class IAcpTranscriptBinding {
 public:
  virtual ~IAcpTranscriptBinding() = default;
  virtual void Bind(const std::shared_ptr<AgentInstance>& agent, const Shared<IAcpTranscriptSource>& source) = 0;
};

struct LaunchPipelineOptions {
  RuntimeFactoryList factories;
  // Where pid records are written (no store: none).
  PidRecordDaemon pid_records;
  std::string server_url;
  // The tool's own program, which a reviewer's result channel runs.
  std::string brindaval_path;
  std::string daemon_id;
  std::string daemon_name;
  // The daemon store's root, where a launch's attachments go when its
  // runtime keeps them outside the checkout.
  std::string daemons_directory;
};

// What no launch goes without. The parts held by reference outlive the
// pipeline; the shared ones it keeps.
struct LaunchPipelineServices {
  // The server: launch failures and the preparation's reports.
  IOrchestratorHub& hub;
  // The allow-list, the borrow check and the capture scope of a launch's
  // repository.
  LaunchRepoChecks repo_checks;
  // The approval-policy snapshot of each launch's working tree.
  const IPolicySnapshotProvider& policy_snapshots;
  // Builds each launch's transcript journal and discards the journal of a
  // failed launch (LaunchJournals).
  Shared<ILaunchJournals> journals;
  // What a review flow's reviewer certification is checked against.
  Shared<IReviewerCertificationFacts> reviewer_certification;
  // The installed version of each vendor's program, which a reviewer
  // certification compares.
  Shared<const InstalledVersions> installed_versions;
  // Asks Claude Code for the slash commands of a new agent.
  Shared<IClaudeCommandProbe> claude_command_probe;
  // Binds an ACP agent's transcript once it is registered.
  IAcpTranscriptBinding& acp_transcripts;
  // The permission bridge whose address the launched agents' hooks call and
  // which holds unattended reviewers' capabilities (NoPermissionBridge:
  // none).
  IPermissionBridgeAddress& bridge;
  // Relays a review-flow reviewer's submissions to the server.
  Shared<IFlowSubmitForwarder> flow_submissions;
  // Downloads a launch's attachments.
  IAttachmentFetcher& attachments;
  // Ends the process of a resumed agent whose registration the server
  // refused, and names what is left when that end is unconfirmed.
  const ResumeTermination& termination;
  // The account registry a launch's account is chosen from.
  const IAccountChooser& accounts;
  // The recorder's claims on hosted Claude Code sessions.
  IRecordingClaimant& recorder;
  // A gated vendor's runtime checks its build against a reviewer floor the
  // start-up may still be seeding: its start waits for that.
  IReviewerFloorsReady& reviewer_floors;
};

// What the pipeline writes a launch's agent into besides the table, made
// before the orchestrator and shared with it; each outlives the pipeline.
struct LaunchPipelineParts {
  // The agents' resume entries: a published agent's is written at once.
  IResumeLedger& resume_ledger;
  // A hand-off successor's takeover starts once its agent is wired.
  ISessionFollowers& session_followers;
  // Pulsed when a launch's prompt watch sees its prompt change.
  DaemonStatusNotifier& notifier;
  const Clock& clock;
  // The run's epoch, which the orchestrator's records carry as well.
  std::string epoch;
};

// What a published agent is run with, made after the orchestrator and
// before the pipeline; the parts held by reference outlive the pipeline.
struct LaunchPipelineRuns {
  // The orchestrator's parts a launch goes into.
  OrchestratorLaunchParts orchestrator;
  // Registers a published agent with the server.
  ILaunchRegistration& registration;
  // Pumps an agent's terminal output.
  AgentOutputPump& pump;
  // Takes the slash commands a runtime announces or the probe learns.
  Shared<IAgentCommandReports> commands;
  // Finds the session of an agent whose transcript is a file of its
  // vendor's program.
  Shared<ISessionIdDetection> session_ids;
  // Reports the model a launch runs.
  Shared<ILaunchModelReports> models;
};

class LaunchPipeline final : public ILaunchPipeline {
 public:
  static constexpr uint16_t kStartCols = 120;
  static constexpr uint16_t kStartRows = 40;
  // A started runtime that never became an agent.
  static constexpr std::chrono::seconds kUnpublishedTerminateGrace{1};
  // The agent of a resume withdrawn while it started.
  static constexpr std::chrono::seconds kWithdrawnTerminateGrace{1};

  static constexpr LogMessage kLogAgentSpawned{12250, LogLevel::kInformation, "LogAgentSpawned",
                                               "Agent {AgentId} spawned (PID={Pid}, worktree={Worktree}, "
                                               "vendor={Vendor})"};
  static constexpr LogMessage kLogBridgeDefeatingPosture{
      703330095, LogLevel::kWarning, "LogBridgeDefeatingPosture",
      "Interactive Codex agent {AgentId} launched with sandbox={Sandbox} approval={Approval}: drav approval prompts "
      "will never appear for this agent and/or it can reach outside its worktree"};
  static constexpr LogMessage kLogLaunchFailed{12251, LogLevel::kError, "LogLaunchFailed",
                                               "Failed to launch agent {AgentId}: {Error}"};
  static constexpr LogMessage kLogLaunchAwaitsReviewerFloors{
      2027795444, LogLevel::kInformation, "LogLaunchAwaitsReviewerFloors",
      "Agent {AgentId} ({Vendor}) starts once the start-up has recorded the reviewer version floors"};
  static constexpr LogMessage kLogAgentIdHeld{1605947745, LogLevel::kWarning, "LogAgentIdHeld",
                                              "Refused to launch agent {AgentId}: a running or launching agent holds "
                                              "that id"};
  // The launch failure's reason when a running or launching agent holds
  // the id.
  static constexpr std::string_view kReasonAgentIdHeld = "agent_id_held";

  // `worktrees` makes and removes the daemon-owned worktrees of launches; it
  // must outlive the pipeline.
  LaunchPipeline(boost::asio::any_io_executor executor, LaunchPipelineOptions options, LaunchPipelineServices services,
                 LaunchPipelineParts parts, LaunchPipelineRuns runs, WorktreeManager& worktrees, Logger logger);
  // What the pipeline was built with (the composition test reads it).
  const LaunchPipelineOptions& Options() const { return options_; }
  const LaunchPipelineServices& Services() const { return services_; }

  const LaunchPipelineRuns& Runs() const { return runs_; }
  std::shared_ptr<IAgentCommandReports> CommandReports() const { return runs_.commands; }
  std::shared_ptr<ILaunchModelReports> ModelReports() const { return runs_.models; }
  Shared<ISessionIdDetection> SessionIds() const { return runs_.session_ids; }

  boost::asio::awaitable<Result<CommandOutcome>> LaunchAdmittedAsync(const LaunchAgentCommand& command,
                                                                     LaunchConsentDecision consent, LaunchHold& hold,
                                                                     CancelToken cancel,
                                                                     AgentCallback on_agent) override;
  boost::asio::awaitable<Result<CommandOutcome>> LaunchResumedAsync(const LaunchAgentCommand& command,
                                                                    ResumeLaunch& resume, LaunchConsentDecision consent,
                                                                    LaunchHold& hold, CancelToken cancel,
                                                                    AgentCallback on_agent) override;

  // The message of a failure, else a text made from its code.
  static std::string DescribeLaunchFailure(const Error& error);
  // The directory a start context's agent works in: its worktree's, else
  // the source repository's (what the terminal factories start in).
  static std::optional<std::string> WorktreePathOf(const RuntimeStartContext& context);

 private:
  struct Launch;
  boost::asio::awaitable<Result<CommandOutcome>> LaunchAsync(const LaunchAgentCommand& asked, ResumeLaunch* resume,
                                                             LaunchConsentDecision consent, LaunchHold& hold,
                                                             CancelToken cancel, AgentCallback on_agent);

  // The launch's agent, vendor, model and title, and the resume it is.
  void Describe(Launch& launch, ResumeLaunch* resume) const;
  // A review flow's installed Claude Code version and its vendor's
  // unattended support.
  boost::asio::awaitable<void> AskVendorSupportAsync(Launch& launch);
  // Where the agent works, and its activity clock.
  void PlaceWork(Launch& launch);
  // The launch once it holds capacity: its body, undone when it fails.
  boost::asio::awaitable<CommandOutcome> RunReservedAsync(Launch& launch);
  std::shared_ptr<IHostedAgentRuntimeFactory> FactoryFor(std::string_view vendor) const;
  std::optional<std::string> HeadRefusal(Launch& launch);
  // The facts of a prepared launch, as the agent record will hold them.
  static AgentLaunchFacts FactsOf(const Launch& launch);
  boost::asio::awaitable<Result<CommandOutcome>> RunBody(Launch& launch);
  // The steps of the body, in the order it takes them.
  boost::asio::awaitable<Result<PreparationAnswer>> PrepareAsync(const Launch& launch, CancelToken cancel);
  // Opens the launch's journal, pins its session and shows it as pending.
  void TrackPending(Launch& launch);
  // Claims the launch's session for the recorder: the input log of the new
  // process, none without a claim.
  boost::asio::awaitable<std::shared_ptr<InputLog>> ClaimSessionAsync(Launch& launch);
  RuntimeStartContext StartContextOf(const Launch& launch, std::shared_ptr<InputLog> input_log) const;
  boost::asio::awaitable<Result<void>> StartRuntimeAsync(Launch& launch, const RuntimeStartContext& context);
  std::shared_ptr<AgentInstance> MakeAgent(const Launch& launch) const;
  boost::asio::awaitable<Result<void>> PublishAsync(Launch& launch);
  boost::asio::awaitable<CommandOutcome> UndoFailure(Launch& launch, const Error& error);
  // Ends the started agent of a withdrawn resume: its runtime terminated
  // and disposed, its claim, reviewer token and journal given up.
  boost::asio::awaitable<void> AbandonWithdrawnResumeAsync(Launch& launch);
  // Ends a resumed agent whose registration the server refused: the refusal
  // and, when its process outlives the end, that process are left on the
  // resume description; nothing is reported.
  boost::asio::awaitable<void> EndRefusedResumeAsync(Launch& launch, std::string refusal);
  boost::asio::awaitable<void> Report(const Launch& launch, std::string reason);
  void Wire(Launch& launch);

  boost::asio::any_io_executor executor_;
  LaunchPipelineOptions options_;
  LaunchPipelineServices services_;
  LaunchPipelineParts parts_;
  WorktreeManager& worktrees_;
  Logger logger_;
  LaunchPipelineRuns runs_;
};

}  // namespace drav
