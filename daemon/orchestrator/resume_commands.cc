/*
 * Rebuilds launch data from a stored ledger entry. The interactive command is the base; for a flow
 * participant the reviewer's values are laid over it, so a field set in the base reaches reviewers
 * too unless it is replaced or cleared there. The workspace is rebuilt separately from the same
 * launch descriptor, and the launch record joins it with the entry to be started. Values an entry
 * lacks fall back to defaults.
 */
#include "daemon/orchestrator/resume_commands.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "daemon/config/codex_transport_decision.h"
#include "daemon/orchestrator/resume_prompts.h"

namespace drav {

LaunchAgentCommand BuildInteractiveResumeCommand(const ResumeLedgerEntry& entry,
                                                 std::chrono::system_clock::time_point last_alive) {
  // An entry without a launch descriptor still gives a command: each descriptor field then reads
  // as its default, and the fallbacks below apply.
  const ResumeLaunchDescriptor launch = entry.launch.value_or(ResumeLaunchDescriptor{});
  LaunchAgentCommand command;
  command.agent_id = entry.agent_id;
  command.prompt = ResumeNudge::Build(last_alive, launch.prompt);
  command.model = launch.model;
  command.effort = launch.effort;
  // A scratch workspace has no repository to name, so the path is left empty and the flag set
  // further down tells the launch why.
  command.repo_path = launch.scratch_workspace.value_or(false) ? std::string() : launch.repo_path;
  command.vendor = entry.vendor;
  command.kind = LaunchKind::kDefault;
  command.flow_run_id = launch.flow_run_id;
  command.flow_role = launch.flow_role;
  // A posture needs both policies. With only one recorded, none is set, and the recorded one is
  // not passed on.
  if (launch.sandbox_policy && launch.approval_policy) {
    command.codex_posture = CodexLaunchPosture{
        .sandbox = launch.sandbox_policy, .approval = launch.approval_policy, .approvals_reviewer = launch.approvals_reviewer};
  }
  command.requester_user_id = launch.requester_user_id;
  command.requester_display = launch.requester_display;
  command.requester_is_owner = false;
  command.inactivity_bound_seconds = launch.inactivity_bound_seconds;
  command.acp_permission_preset = launch.permission_preset;
  command.resume_session_id = entry.vendor_session;
  // A Codex agent comes back over the transport it ran on, also when its
  // resume starts before this daemon's own Codex probe has answered.
  if (entry.transport && CodexTransportDecision::IsKnownTransport(*entry.transport)) {
    // An unrecognized transport name is not demanded; the field then stays as the command's
    // default.
    command.expected_runtime_transport = entry.transport;
  }
  command.permission_mode = launch.permission_mode;
  command.title = launch.title;
  command.account_id = launch.account_id;
  command.title_derived = launch.title_derived.value_or(true);
  command.scratch_workspace = launch.scratch_workspace.value_or(false);
  return command;
}

LaunchAgentCommand BuildResumeCommand(const ResumeLedgerEntry& entry,
                                      std::chrono::system_clock::time_point last_alive,
                                      const std::optional<std::string>& connection_id) {
  LaunchAgentCommand command = BuildInteractiveResumeCommand(entry, last_alive);
  if (!entry.participant) return command;
  // A flow participant resumes its round as the reviewer it was, certified
  // for this daemon's connection.
  const ParticipantResume& participant = *entry.participant;
  // Replaces the interactive nudge set by the base command.
  command.prompt = ReviewerResumeNudge::Build(last_alive, participant.last_round_input);
  command.kind = participant.kind;
  command.tools = participant.tools;
  command.mcp_allowlist = participant.mcp_allowlist;
  command.reviewer_certification = participant.certification;
  if (command.reviewer_certification) {
    // The stored certification carries the connection it was issued for, so it is rebound to the
    // current one.
    command.reviewer_certification->expected_daemon_connection_id = connection_id.value_or("");
  }
  // The base command copied these two from the launch descriptor; a reviewer's command must not
  // carry them, so they are cleared after the copy.
  command.codex_posture.reset();
  command.account_id.reset();
  return command;
}

ResumeLaunch ResumeLaunchOf(const ResumeLedgerEntry& entry, ResumeLedgerEntry launched, CancelToken token) {
  // A successor's entry is written only once it takes the work over.
  const bool successor = launched.agent_id != entry.agent_id;
  // `launched` is moved from here, so its agent id has to be compared before this. The workspace
  // and `attempt_of` come from `entry`, the interrupted agent, also when a successor with another
  // id is launched.
  return ResumeLaunch{.entry = std::move(launched),
                      .worktree = std::make_shared<const WorktreeInfo>(ResumedWorktree(entry)),
                      .attempt_of = entry.agent_id,
                      .from_ledger = true,
                      .defers_ledger = successor,
                      .token = std::move(token)};
}

WorktreeInfo ResumedWorktree(const ResumeLedgerEntry& entry) {
  const ResumeLaunchDescriptor launch = entry.launch.value_or(ResumeLaunchDescriptor{});
  if (launch.work == WorkLocation::kBorrowedCwd || launch.work == WorkLocation::kInPlace) {
    return WorktreeInfo::Borrowed(launch.worktree_path);
  }
  const std::filesystem::path path(launch.worktree_path);
  // The last path component names the fallback branch and the review ref: "/w/ab12" gives
  // "brindaval/ab12" and "refs/drav/review/ab12". A path ending in a slash would give an empty
  // name.
  const std::string name = path.filename().string();
  WorktreeInfo worktree;
  worktree.path = launch.worktree_path;
  worktree.branch = launch.worktree_branch.value_or("brindaval/" + name);
  worktree.source_repo = launch.worktree_source_repo.value_or(launch.repo_path);
  if (launch.worktree_is_standalone) {
    worktree.is_standalone = *launch.worktree_is_standalone;
  } else {
    std::error_code error;
    // Git keeps a directory named .git in a standalone clone but a plain file in a linked
    // worktree. With the error code, a missing path reads as not standalone instead of throwing.
    worktree.is_standalone = std::filesystem::is_directory(path / ".git", error);
  }
  worktree.fetched_ref = "refs/drav/review/" + name;
  worktree.git_relative_cwd = launch.git_relative_cwd;
  // An entry that does not say counts as owning its branch.
  worktree.owns_branch = launch.worktree_owns_branch.value_or(true);
  return worktree;
}

}  // namespace drav
