#pragma once

// Everything a launch needs between its capacity reservation and its
// runtime start: the repository path and its checks, the pull request of a
// review, the effort, the account, the workspace, the approval policy, the
// attachments and an unattended reviewer's capabilities. Each value belongs
// to the one launch.
//
// A refusal is an answer (PreparationRefusal, with the outcome the launch
// ends with); a failure is an error whose message is the reason the launch
// reports, which the pipeline undoes like any other failure. A launch in a
// daemon-owned worktree gets one cut by the worktree manager, a scratch
// launch a scratch workspace, a snapshot review a borrowed snapshot and a
// hand-off the successor's worktree at its start (with its first prompt);
// one that needs attachments fails with an "unavailable" reason. A workspace
// made here is removed again when a later step of the preparation fails. An
// unattended reviewer (a snapshot review, a review flow whose home is
// redirected, a Codex review flow) is registered with the permission bridge
// last, so nothing after its registration fails here; the launch revokes it
// when it fails later.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/contracts/launch_command_records.h"
#include "core/control/local_frame.h"
#include "core/logging/log.h"
#include "core/policy/policy_snapshot.h"
#include "daemon/hub/command_lane.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/launch/launch_checks.h"
#include "daemon/orchestrator/launch/launch_repo_checks.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/permissions/permission_bridge_address.h"
#include "daemon/permissions/reviewer_grants.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/worktrees/attachments.h"
#include "daemon/worktrees/worktree_info.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

class IOrchestratorHub;

struct PreparationInputs {
  const LaunchAgentCommand& command;
  const IHostedAgentRuntimeFactory& factory;
  bool is_private = false;
  bool needs_snapshot = false;
  WorkLocation work = WorkLocation::kBorrowedCwd;
  // A restart's relaunch in the daemon-owned worktree the agent had: used
  // as it is, never made or discarded here.
  std::shared_ptr<const WorktreeInfo> resumed_worktree;
  std::optional<std::string> effective_model;
  // The account a resumed agent ran on, resolved again for its relaunch.
  std::optional<ResumeAccount> resume_account;
  std::string prompt;
  // Advanced whenever a reviewer uses its bridge token.
  std::shared_ptr<AgentActivityClock> activity_clock;
  // The launch's cancellation linked with the daemon's stop (the hand-off
  // preparation runs under it).
  CancelToken cancel;
};

struct PreparationServices {
  const LaunchRepoChecks& repo_checks;
  // Builds the approval-policy snapshot of the launch's working tree.
  const IPolicySnapshotProvider& policy_snapshots;
  // The account registry the launch's account is chosen from.
  const IAccountChooser& accounts;
  // The server: the preparation's refusals and the policy snapshot.
  IOrchestratorHub& hub;
  // Makes the daemon-owned worktree of a launch.
  WorktreeManager& worktrees;
  // Downloads the launch's attachments.
  IAttachmentFetcher& attachments;
  // The daemon store's root (attachments kept outside the checkout).
  std::string daemons_directory;
  // Registers an unattended reviewer's capabilities.
  IPermissionBridgeAddress& bridge;
  // Relays a review-flow reviewer's submissions to the server.
  Shared<IFlowSubmitForwarder> flow_submissions;
  Logger logger{"launch"};
};

struct PreparedLaunch {
  // The canonical form when there is one; the path as sent stays in the
  // command for messages and the start context.
  std::string repo_path;
  std::optional<std::string> effort;
  std::optional<std::string> account_id;
  // The vendor directory the agent runs in; null for a launch without one.
  std::shared_ptr<const ResolvedAccount> account;
  std::shared_ptr<const WorktreeInfo> worktree;
  // A snapshot of a borrowed checkout: the checkout's canonical directory,
  // from which the snapshot is refreshed before each round of input.
  std::optional<std::string> borrowed_snapshot_source;
  std::string prompt;
  std::optional<std::string> base_ref;
  // None when it could not be built (then policy_unavailable).
  std::shared_ptr<const PolicySnapshot> policy_snapshot;
  bool policy_unavailable = false;
  AttachmentPlacement placement = AttachmentPlacement::kWorktree;
  // The daemon-store attachment directory of a launch that placed its
  // attachments there: it goes with the launch unless the launch keeps it.
  std::shared_ptr<AttachmentStoreLease> attachment_lease;
  // An unattended reviewer's capability URL on the permission bridge, kept
  // for revocation; none for every other launch.
  std::optional<std::string> reviewer_bridge_token;
  // A Codex review flow: the reviewer's hooks post under its capability URL
  // instead of the daemon's, with the resolved MCP allow-list.
  std::optional<std::string> bridge_url;
  std::optional<std::vector<std::string>> mcp_allowlist;
  std::optional<std::string> review_context_capability_url;
  std::optional<std::string> flow_result_capability_url;
  bool requires_brokered_result_delivery = false;
};

// A refusal that ends the launch with `outcome`; `report` is sent unless
// the launch is private (none: already reported).
struct PreparationRefusal {
  CommandOutcome outcome;
  std::optional<std::string> report;
  // The launch's account was refused (`report` says why).
  bool account = false;
};

using PreparationAnswer = std::variant<PreparedLaunch, PreparationRefusal>;

class LaunchPreparation {
 public:
  static constexpr LogMessage kLogLaunching{12240, LogLevel::kInformation, "LogLaunching",
                                            "Launching agent {AgentId} for {Repo} (vendor={Vendor}, effort={Effort}, "
                                            "model={Model})"};

  static constexpr LogMessage kLogPolicySnapshotBuildFailed{
      12241, LogLevel::kWarning, "LogPolicySnapshotBuildFailed",
      "Failed to build the approval-policy snapshot for agent {AgentId}; launching without one (permissions fall "
      "back to prompting)"};
  static constexpr LogMessage kLogPolicySnapshotDegraded{
      12242, LogLevel::kWarning, "LogPolicySnapshotDegraded",
      "Approval-policy snapshot for agent {AgentId} is degraded: {FirstDegradation}"};
  static constexpr LogMessage kLogRepoAllowRulesIgnored{
      12243, LogLevel::kInformation, "LogRepoAllowRulesIgnored",
      "Approval policy of agent {AgentId}: {Count} allow rule(s) of the repository policy in {Repo} ignored; a "
      "repository's policy only adds deny and ask rules unless repo_allow in the user's approvals.yaml names it"};

  static constexpr LogMessage kLogWorktreeDiscardFailed{
      12244, LogLevel::kWarning, "LogWorktreeDiscardFailed",
      "The worktree made for agent {AgentId} at {Path} was not removed after its launch failed: {Reason}"};

  static constexpr LogMessage kLogResumeAccountUnregistered{
      12245, LogLevel::kWarning, "LogResumeAccountUnregistered",
      "Agent {AgentId} ran on account {AccountId}, which is no longer registered; it resumes in {Directory}, "
      "where its session is"};

  // "auto" in any case is no effort; the rest must be one of the accepted
  // values, compared exactly.
  static Result<std::optional<std::string>> NormalizeEffort(const std::optional<std::string>& effort);

  static boost::asio::awaitable<Result<PreparationAnswer>> PrepareAsync(PreparationInputs inputs,
                                                                        PreparationServices services);

  // The approval-policy snapshot of an agent working in `directory` (a
  // server launch or a local spawn), sent to the server through `hub` unless
  // the agent is private or the snapshot is empty; null when it could not
  // be built, which never stops the launch.
  static boost::asio::awaitable<std::shared_ptr<const PolicySnapshot>> PolicySnapshotAsync(
      const IPolicySnapshotProvider& provider, IOrchestratorHub* hub, const Logger& logger, std::string agent_id,
      std::string directory, bool is_private);

 private:
  // The steps after the workspace: approval policy, attachments, reviewer
  // capabilities.
  static boost::asio::awaitable<Result<PreparationAnswer>> FinishAsync(const PreparationInputs& inputs,
                                                                       const PreparationServices& services,
                                                                       PreparedLaunch prepared);
};

}  // namespace drav
