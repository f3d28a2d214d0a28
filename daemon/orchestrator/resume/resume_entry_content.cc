#include "daemon/orchestrator/resume/resume_entry_content.h"

#include <utility>

#include "core/accounts/account_resolution.h"
#include "core/base/ascii_text.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/local/local_agent_facts.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {
namespace {

json::DateTimeOffset At(std::chrono::system_clock::time_point at) { return json::DateTimeOffset::FromSystemTime(at); }

// The descriptor's title follows the title the agent shows now.
void WithShownTitle(ResumeLedgerEntry& entry, const std::optional<std::string>& resolved_title) {
  if (entry.launch && resolved_title && !resolved_title->empty()) entry.launch->title = resolved_title;
}

// The account the agent runs on, so that a restart brings it back in the
// same vendor directory: a registered account always, an unregistered
// directory only when `unregistered` (the run already came back in it).
void RecordAccount(ResumeLaunchDescriptor& launch, const AgentInstance& agent, bool unregistered) {
  if (!agent.account || (!agent.account->account_id && !unregistered)) return;
  launch.account_directory = agent.account->directory;
  launch.account_id = agent.account->account_id;
  launch.account_label = agent.account->label;
}

// How the agent was launched, for a start again after a daemon restart.
ResumeLaunchDescriptor LaunchDescriptorOf(const AgentInstance& agent, std::string_view origin) {
  ResumeLaunchDescriptor launch;
  launch.prompt = agent.prompt;
  launch.model = agent.model;
  launch.effort = agent.effort;
  launch.repo_path = agent.repo_path;
  if (agent.worktree) {
    launch.worktree_path = agent.worktree->path;
    launch.git_relative_cwd = agent.worktree->git_relative_cwd;
    launch.worktree_branch = agent.worktree->branch;
    launch.worktree_source_repo = agent.worktree->source_repo;
    launch.worktree_is_standalone = agent.worktree->is_standalone;
    launch.worktree_owns_branch = agent.worktree->owns_branch;
  } else {
    launch.worktree_path = agent.repo_path;
  }
  launch.work = agent.work;
  launch.sandbox_policy = agent.sandbox_policy;
  launch.approval_policy = agent.approval_policy;
  launch.permission_preset = agent.permission_preset;
  launch.mcp_config_path = agent.mcp_config_path;
  launch.approvals_reviewer = agent.approvals_reviewer;
  if (agent.resolved_title && !agent.resolved_title->empty()) {
    launch.title = agent.resolved_title;
  } else if (agent.start_title) {
    launch.title = agent.start_title->text;
  }
  launch.title_derived = agent.start_title ? agent.start_title->derived : true;
  launch.is_private = agent.is_private;
  launch.origin = std::string(origin);
  launch.requester_user_id = agent.requester_user_id;
  launch.requester_display = agent.requester_display;
  launch.flow_run_id = agent.flow_run_id;
  launch.flow_role = agent.flow_role;
  launch.inactivity_bound_seconds = agent.inactivity_bound_seconds;
  if (agent.scratch_workspace) launch.scratch_workspace = true;
  return launch;
}

}  // namespace

void ResumeEntryContent::ClearEndCommit(ResumeLedgerEntry& entry) {
  entry.end_committed_at.reset();
  entry.end_committed_epoch.reset();
  entry.end_committed_session.reset();
  entry.end_committed_soft.reset();
}

bool ResumeEntryContent::EndCommittedForSession(const ResumeLedgerEntry& entry,
                                                const std::optional<std::string>& session_id) {
  if (!entry.end_committed_at) return false;
  // Only two known, different sessions tell the end belongs to another one.
  if (!entry.end_committed_session || !session_id) return true;
  return EqualsIgnoreAsciiCase(*entry.end_committed_session, *session_id);
}

ResumeLedgerEntry ResumeEntryContent::BuildLedgerEntry(const AgentInstance& agent, std::string_view origin,
                                                       const std::optional<ResumeLedgerEntry>& earlier,
                                                       const LedgerWriter& writer,
                                                       std::chrono::system_clock::time_point now) {
  ResumeLaunchDescriptor launch = LaunchDescriptorOf(agent, origin);
  RecordAccount(launch, agent, false);

  ResumeLedgerEntry entry;
  entry.schema_version = ResumeLedgerEntry::kSchemaVersion;
  entry.agent_id = agent.id;
  entry.daemon_id = writer.daemon_id;
  entry.created_at = At(now);
  entry.updated_at = At(now);
  entry.vendor = agent.vendor;
  entry.transport = agent.runtime->RuntimeTransport();
  entry.session_id = agent.session_id;
  entry.vendor_session = agent.vendor_session;
  entry.launch = std::move(launch);
  entry.state = ResumeState::kRunning;
  entry.attempts = 0;
  entry.daemon_instance_id = writer.instance_id;
  entry.run_epoch = writer.run_epoch;
  entry.launch_epoch = writer.run_epoch;
  entry.has_terminal = agent.HasTerminal();
  entry.transcript_format = local_agent::TranscriptFormatOf(agent);
  entry.transcript_path = agent.transcript_path;
  entry.awaiting_input = agent.activity_clock ? std::optional(agent.activity_clock->NothingInFlight()) : std::nullopt;
  entry.started_at = At(agent.created_at);
  entry.participant = agent.resumable_participant ? std::optional(*agent.resumable_participant) : std::nullopt;
  return earlier ? WithEarlier(std::move(entry), *earlier) : entry;
}

ParticipantResume ResumeEntryContent::ParticipantOf(LaunchKind kind, const LaunchAgentCommand& command,
                                                    const std::optional<ParticipantResume>& earlier) {
  ParticipantResume participant = earlier.value_or(ParticipantResume{});
  participant.kind = kind;
  if (command.mcp_allowlist) participant.mcp_allowlist = command.mcp_allowlist;
  if (command.tools) participant.tools = command.tools;
  if (command.reviewer_certification) {
    participant.certification = command.reviewer_certification;
    participant.certification->expected_daemon_connection_id = std::string();
    participant.certification->expected_cli_version = std::string();
  }
  return participant;
}

ResumeLedgerEntry ResumeEntryContent::WithEarlier(ResumeLedgerEntry entry, const ResumeLedgerEntry& earlier) {
  entry.created_at = earlier.created_at;
  if (earlier.launch_epoch) entry.launch_epoch = earlier.launch_epoch;
  if (entry.launch && earlier.launch) {
    ResumeLaunchDescriptor& launch = *entry.launch;
    if (!launch.scratch_workspace) launch.scratch_workspace = earlier.launch->scratch_workspace;
    launch.permission_mode = earlier.launch->permission_mode;
    launch.consent_source = earlier.launch->consent_source;
    launch.consent_at = earlier.launch->consent_at;
  }
  return entry;
}

std::optional<ResumeLedgerEntry> ResumeEntryContent::MarkedForResume(const ResumeLedgerEntry& stored,
                                                                     const MarkFacts& facts,
                                                                     const LedgerWriter& writer) {
  const std::optional<std::string> vendor_session = facts.vendor_session ? facts.vendor_session : stored.vendor_session;
  if (stored.participant && !vendor_session) return std::nullopt;
  ResumeLedgerEntry entry = stored;
  entry.updated_at = At(facts.now);
  entry.awaiting_input = facts.nothing_in_flight;
  entry.session_id = facts.session_id ? facts.session_id : stored.session_id;
  entry.vendor_session = vendor_session;
  WithShownTitle(entry, facts.resolved_title);
  if (entry.participant) {
    entry.participant->activity_seq = facts.activity_seq;
    entry.participant->age_ms = facts.age_ms;
  }
  const bool committed = EndCommittedForSession(stored, entry.session_id);
  const bool outlived = committed && stored.end_committed_soft.value_or(false) &&
                        stored.end_committed_at->utc_ticks < facts.last_turn_started_utc_ticks;
  if (stored.participant && committed) return std::nullopt;
  if (committed && !outlived) {
    // The session's end is committed: the agent waits for an explicit
    // resume instead of coming back on its own.
    entry.state = ResumeState::kInterrupted;
    entry.last_error = std::string(kSessionEndCommitted);
    return entry;
  }
  entry.state = ResumeState::kResuming;
  entry.predecessor_instance_id = writer.instance_id;
  entry.resuming_at = At(facts.now);
  if (outlived) ClearEndCommit(entry);
  return entry;
}

ResumeLedgerEntry ResumeEntryContent::ResumedEntry(const AgentInstance& agent, ResumeLedgerEntry entry,
                                                   const LedgerWriter& writer,
                                                   std::chrono::system_clock::time_point now) {
  entry.daemon_id = writer.daemon_id;
  entry.daemon_instance_id = writer.instance_id;
  entry.updated_at = At(now);
  entry.transport = agent.runtime->RuntimeTransport();
  entry.has_terminal = agent.HasTerminal();
  entry.transcript_format = local_agent::TranscriptFormatOf(agent);
  if (agent.transcript_path) entry.transcript_path = agent.transcript_path;
  entry.started_at = At(agent.created_at);
  if (agent.session_id) entry.session_id = agent.session_id;
  if (agent.vendor_session) entry.vendor_session = agent.vendor_session;
  entry.state = ResumeState::kRunning;
  entry.last_error.reset();
  entry.predecessor_instance_id.reset();
  entry.resuming_at.reset();
  entry.run_epoch = writer.run_epoch;
  ClearEndCommit(entry);
  entry.awaiting_input = agent.activity_clock ? std::optional(agent.activity_clock->NothingInFlight()) : std::nullopt;
  if (entry.launch) RecordAccount(*entry.launch, agent, true);
  return entry;
}

}  // namespace drav
