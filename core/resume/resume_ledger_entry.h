/*
 * Defines the record that the resume ledger keeps for an agent: the entry itself, the launch
 * descriptor nested in it and, for flow participants, some extra state. Each struct pairs its
 * fields with a kJson table that maps them to file keys, so a field and its table line have to
 * change together. The store, the end fence and the sweeps all work on this one type, and several
 * rules about which fields must be set are kept by them and not by the types.
 */
#pragma once

// One hosted agent's resume ledger entry: what a daemon that stopped needs to
// find the agent again and resume it in its vendor session. The entry file
// holds the compact JSON of ResumeLedgerEntry (every member written, nulls as
// null, enumerations by member name, no trailing newline); see
// resume_ledger_store.h for where the files live and how they are written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/contracts/launch_command_records.h"
#include "core/control/handoff_messages.h"
#include "core/control/local_frame.h"
#include "core/json/json.h"

namespace drav {

// The end fence holds back ends while an entry is kResuming, and the store's MarkInterrupted moves
// an entry to kInterrupted.
enum class ResumeState { kRunning = 0, kResuming = 1, kInterrupted = 2 };
// The strings are what entry files contain, so changing one changes the file format, while
// renumbering the enumerators does not.
constexpr auto JsonEnum(ResumeState) {
  return json::Enum("ResumeState", json::EnumName(ResumeState::kRunning, "Running"),
                    json::EnumName(ResumeState::kResuming, "Resuming"),
                    json::EnumName(ResumeState::kInterrupted, "Interrupted"));
}

// Gives the file names for an enum that is declared elsewhere; a new enumerator there needs a line
// here as well.
constexpr auto JsonEnum(WorkLocation) {
  return json::Enum("WorkLocation", json::EnumName(WorkLocation::kBorrowedCwd, "BorrowedCwd"),
                    json::EnumName(WorkLocation::kOwnedWorktree, "OwnedWorktree"),
                    json::EnumName(WorkLocation::kInPlace, "InPlace"));
}

// Everything needed to launch the agent again.
struct ResumeLaunchDescriptor {
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::string repo_path;
  // Unless empty, this directory joins the set that ResumeLedger::KeptDirectories reports, which
  // is what spares it from a sweep.
  std::string worktree_path;
  WorkLocation work = WorkLocation::kBorrowedCwd;
  std::optional<std::string> git_relative_cwd;
  std::optional<std::string> sandbox_policy;
  std::optional<std::string> approval_policy;
  std::optional<std::string> permission_preset;
  std::optional<std::string> mcp_config_path;
  std::optional<std::string> title;
  bool is_private = false;
  std::string origin;
  std::optional<std::string> requester_user_id;
  std::optional<std::string> requester_display;
  std::optional<std::string> consent_source;
  std::optional<std::string> consent_at;  // a time stamp kept as text
  std::optional<std::string> flow_run_id;
  std::optional<std::string> flow_role;
  std::optional<std::string> worktree_branch;
  // An optional flag has three states: null in the file means that the entry does not say, which
  // is not the same as false.
  std::optional<bool> worktree_is_standalone;
  std::optional<std::string> worktree_source_repo;
  std::optional<std::string> permission_mode;
  std::optional<bool> title_derived;
  std::optional<int32_t> inactivity_bound_seconds;
  std::optional<std::string> account_directory;
  std::optional<std::string> account_id;
  std::optional<bool> scratch_workspace;
  std::optional<bool> worktree_owns_branch;
  std::optional<std::string> approvals_reviewer;
  std::optional<std::string> account_label;
  std::optional<HandoffSourceContext> handoff_source;

  bool operator==(const ResumeLaunchDescriptor&) const = default;
  // The key names are the file format. A field missing from this table would still take part in
  // operator== but would not reach the file, so an entry would no longer equal itself after a
  // write and a read.
  static constexpr auto kJson = json::Record(
      "ResumeLaunchDescriptor", json::Member("prompt", &ResumeLaunchDescriptor::prompt),
      json::Member("model", &ResumeLaunchDescriptor::model), json::Member("effort", &ResumeLaunchDescriptor::effort),
      json::Member("repo_path", &ResumeLaunchDescriptor::repo_path),
      json::Member("worktree_path", &ResumeLaunchDescriptor::worktree_path),
      json::Member("work", &ResumeLaunchDescriptor::work),
      json::Member("git_relative_cwd", &ResumeLaunchDescriptor::git_relative_cwd),
      json::Member("sandbox_policy", &ResumeLaunchDescriptor::sandbox_policy),
      json::Member("approval_policy", &ResumeLaunchDescriptor::approval_policy),
      json::Member("permission_preset", &ResumeLaunchDescriptor::permission_preset),
      json::Member("mcp_config_path", &ResumeLaunchDescriptor::mcp_config_path),
      json::Member("title", &ResumeLaunchDescriptor::title),
      json::Member("is_private", &ResumeLaunchDescriptor::is_private),
      json::Member("origin", &ResumeLaunchDescriptor::origin),
      json::Member("requester_user_id", &ResumeLaunchDescriptor::requester_user_id),
      json::Member("requester_display", &ResumeLaunchDescriptor::requester_display),
      json::Member("consent_source", &ResumeLaunchDescriptor::consent_source),
      json::Member("consent_at", &ResumeLaunchDescriptor::consent_at),
      json::Member("flow_run_id", &ResumeLaunchDescriptor::flow_run_id),
      json::Member("flow_role", &ResumeLaunchDescriptor::flow_role),
      json::Member("worktree_branch", &ResumeLaunchDescriptor::worktree_branch),
      json::Member("worktree_is_standalone", &ResumeLaunchDescriptor::worktree_is_standalone),
      json::Member("worktree_source_repo", &ResumeLaunchDescriptor::worktree_source_repo),
      json::Member("permission_mode", &ResumeLaunchDescriptor::permission_mode),
      json::Member("title_derived", &ResumeLaunchDescriptor::title_derived),
      json::Member("inactivity_bound_seconds", &ResumeLaunchDescriptor::inactivity_bound_seconds),
      json::Member("account_directory", &ResumeLaunchDescriptor::account_directory),
      json::Member("account_id", &ResumeLaunchDescriptor::account_id),
      json::Member("scratch_workspace", &ResumeLaunchDescriptor::scratch_workspace),
      json::Member("worktree_owns_branch", &ResumeLaunchDescriptor::worktree_owns_branch),
      json::Member("approvals_reviewer", &ResumeLaunchDescriptor::approvals_reviewer),
      json::Member("account_label", &ResumeLaunchDescriptor::account_label),
      json::Member("handoff_source", &ResumeLaunchDescriptor::handoff_source));
};

// A flow participant's extra state.
struct ParticipantResume {
  // Not optional, unlike most fields here, so it has a value even if nothing set it.
  LaunchKind kind = LaunchKind::kDefault;
  std::optional<std::vector<std::string>> mcp_allowlist;
  std::optional<std::vector<std::string>> tools;
  std::optional<ReviewerCertificationRequirement> certification;
  uint64_t activity_seq = 0;
  uint64_t age_ms = 0;
  std::optional<std::string> last_round_input;
  std::optional<json::DateTimeOffset> last_round_at;

  bool operator==(const ParticipantResume&) const = default;
  // Follows the same rule as the launch descriptor's table: one line for each field, under the key
  // that files use.
  static constexpr auto kJson = json::Record(
      "ParticipantResume", json::Member("kind", &ParticipantResume::kind),
      json::Member("mcp_allowlist", &ParticipantResume::mcp_allowlist),
      json::Member("tools", &ParticipantResume::tools),
      json::Member("certification", &ParticipantResume::certification),
      json::Member("activity_seq", &ParticipantResume::activity_seq),
      json::Member("age_ms", &ParticipantResume::age_ms),
      json::Member("last_round_input", &ParticipantResume::last_round_input),
      json::Member("last_round_at", &ParticipantResume::last_round_at));
};

// The store treats an entry as readable only if agent_id is not empty and launch is present.
// Parsing alone checks neither.
struct ResumeLedgerEntry {
  // This daemon writes 1; 2 or more is a newer daemon's entry.
  static constexpr int32_t kSchemaVersion = 1;

  // Starts at 0, not at kSchemaVersion, so whoever builds a new entry has to set it. The store
  // only asks whether the number is above kSchemaVersion: 0 and 1 are handled alike, 2 is a newer
  // daemon's.
  int32_t schema_version = 0;
  // The entry's file name is a digest of this id, so an update that changed it would write to a
  // different path from the one it locked and read.
  std::string agent_id;
  std::optional<std::string> daemon_id;
  json::DateTimeOffset created_at;
  // MarkInterrupted refreshes this time; the end fence's stamp does not, and records its own time
  // in end_committed_at.
  json::DateTimeOffset updated_at;
  std::optional<std::string> vendor;
  std::optional<std::string> transport;
  // The session that the end fence takes as the entry's own when two ends name different sessions.
  // A search by session matches either this or vendor_session.
  std::optional<std::string> session_id;
  std::optional<std::string> vendor_session;
  // Optional so that text without it still parses, but the store then counts the entry as
  // unreadable, since there is nothing to launch from.
  std::optional<ResumeLaunchDescriptor> launch;
  // For an entry with a newer schema the store reports kInterrupted here, whatever the file says.
  ResumeState state = ResumeState::kRunning;
  int32_t attempts = 0;
  // Holds the reason given to MarkInterrupted, or the newer-daemon reason that the store fills in
  // on reading.
  std::optional<std::string> last_error;
  std::optional<std::string> predecessor_instance_id;
  std::optional<json::DateTimeOffset> resuming_at;
  std::optional<std::string> daemon_instance_id;
  std::optional<std::vector<std::string>> inherited_agent_ids;
  std::optional<bool> has_terminal;
  std::optional<std::string> transcript_format;
  std::optional<std::string> transcript_path;
  std::optional<ParticipantResume> participant;
  // Compared with the epoch of a reported end to tell an earlier run's report from the current
  // one. Without it, no end counts as coming from an earlier run.
  std::optional<std::string> run_epoch;
  // Stands in for the report's epoch when the report has none.
  std::optional<std::string> launch_epoch;
  // Its presence is what says that an end was committed. The other end_committed fields have a
  // meaning only alongside it.
  std::optional<json::DateTimeOffset> end_committed_at;
  // Copied from the report as given, so it can be none although an end was committed.
  std::optional<std::string> end_committed_epoch;
  // Can also be none for a committed end. A later end that replaces such a mark does not fill it
  // in, unless the mark was never there.
  std::optional<std::string> end_committed_session;
  std::optional<bool> end_committed_soft;  // true or none, never written false
  std::optional<json::DateTimeOffset> started_at;
  std::optional<bool> awaiting_input;

  bool operator==(const ResumeLedgerEntry&) const = default;
  // Also a file format: keys are matched to fields here, and a new field needs its line to survive
  // a restart.
  static constexpr auto kJson = json::Record(
      "ResumeLedgerEntry", json::Member("schema_version", &ResumeLedgerEntry::schema_version),
      json::Member("agent_id", &ResumeLedgerEntry::agent_id),
      json::Member("daemon_id", &ResumeLedgerEntry::daemon_id),
      json::Member("created_at", &ResumeLedgerEntry::created_at),
      json::Member("updated_at", &ResumeLedgerEntry::updated_at), json::Member("vendor", &ResumeLedgerEntry::vendor),
      json::Member("transport", &ResumeLedgerEntry::transport),
      json::Member("session_id", &ResumeLedgerEntry::session_id),
      json::Member("vendor_session", &ResumeLedgerEntry::vendor_session),
      json::Member("launch", &ResumeLedgerEntry::launch), json::Member("state", &ResumeLedgerEntry::state),
      json::Member("attempts", &ResumeLedgerEntry::attempts),
      json::Member("last_error", &ResumeLedgerEntry::last_error),
      json::Member("predecessor_instance_id", &ResumeLedgerEntry::predecessor_instance_id),
      json::Member("resuming_at", &ResumeLedgerEntry::resuming_at),
      json::Member("daemon_instance_id", &ResumeLedgerEntry::daemon_instance_id),
      json::Member("inherited_agent_ids", &ResumeLedgerEntry::inherited_agent_ids),
      json::Member("has_terminal", &ResumeLedgerEntry::has_terminal),
      json::Member("transcript_format", &ResumeLedgerEntry::transcript_format),
      json::Member("transcript_path", &ResumeLedgerEntry::transcript_path),
      json::Member("participant", &ResumeLedgerEntry::participant),
      json::Member("run_epoch", &ResumeLedgerEntry::run_epoch),
      json::Member("launch_epoch", &ResumeLedgerEntry::launch_epoch),
      json::Member("end_committed_at", &ResumeLedgerEntry::end_committed_at),
      json::Member("end_committed_epoch", &ResumeLedgerEntry::end_committed_epoch),
      json::Member("end_committed_session", &ResumeLedgerEntry::end_committed_session),
      json::Member("end_committed_soft", &ResumeLedgerEntry::end_committed_soft),
      json::Member("started_at", &ResumeLedgerEntry::started_at),
      json::Member("awaiting_input", &ResumeLedgerEntry::awaiting_input));
};

// The entry file's bytes: compact, every member, no trailing newline.
Result<std::string> WriteResumeLedgerEntry(const ResumeLedgerEntry& entry);
// The entry of a file's text; an error for text that is not JSON or does not
// fit the record. Validity beyond that is the store's.
Result<ResumeLedgerEntry> ReadResumeLedgerEntry(std::string_view text);

}  // namespace drav
