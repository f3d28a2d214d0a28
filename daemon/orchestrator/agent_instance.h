#pragma once

// The in-memory record of one hosted agent: what it was launched with, its
// runtime, its status, and the flags and gates that launching, input,
// stopping, finalisation and the status reports share. The orchestrator's
// agent table maps agent ids to these records (shared handles).
//
// Loop-only, like the orchestrator. The run-end latches (RunReport,
// CleanupStarted, LaunchFailureVerdictReported, ReapClaimed, ...) are atomic
// and claimed by compare-and-swap, so that each report and the clean-up
// happen exactly once whichever path gets there first.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/completion.h"
#include "core/base/shared.h"
#include "core/contracts/agent_lifecycle_records.h"
#include "core/contracts/launch_command_records.h"
#include "core/control/local_frame.h"
#include "core/harness/title_generation.h"
#include "core/json/values.h"
#include "core/resume/resume_ledger_entry.h"
#include "daemon/runtimes/hosted_agent_runtime.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/orchestrator/agent_terminal_clients.h"
#include "daemon/orchestrator/screen_notes.h"
#include "daemon/runtimes/terminal_output_buffer.h"

namespace drav {

struct WorktreeInfo;
struct ResolvedAccount;
struct PolicySnapshot;
class TranscriptJournal;
class AgentActivityClock;
class AgentAcpTranscript;
class RunningCompaction;

// Status words of an agent. An agent is active while "Starting" or
// "Running".
namespace agent_status {
inline constexpr std::string_view kStarting = "Starting";
inline constexpr std::string_view kRunning = "Running";
inline constexpr std::string_view kCompleted = "Completed";
inline constexpr std::string_view kFailed = "Failed";
}  // namespace agent_status

bool IsActiveStatus(std::string_view status);

// The member name of a launch kind: "Default", "Review" or "ReviewFlow".
std::string LaunchKindName(LaunchKind kind);
json::DateTimeOffset ToDateTimeOffset(std::chrono::system_clock::time_point time);

// What RunReport holds: nobody reported the run's end yet, a stop has a
// report pending, the report is claimed.
namespace run_report {
inline constexpr int32_t kNone = 0;
inline constexpr int32_t kStopPending = 1;
inline constexpr int32_t kClaimed = 2;
}  // namespace run_report

enum class ReopenedTranscript : int32_t { kNone = 0, kPending = 1, kAccepted = 2, kRefused = 3 };

// The one check every agent id from the server or the command-line tool
// passes before it names anything: 1 to 128 of [A-Za-z0-9._-], not starting
// with ".". Ids reach ledger file names and worktree paths.
bool IsValidAgentId(std::string_view agent_id);

class AgentFileNames {
 public:
  // The lower-case hexadecimal SHA-256 of the id: the stem of every
  // per-agent file. An absent id counts as "".
  static std::string For(std::optional<std::string_view> agent_id);
};

class AgentWorkspaceNames {
 public:
  static std::string BorrowedSnapshot(std::string_view agent_id);
  static std::string Scratch(std::string_view agent_id);
};

// The server's answer to a rename of an agent's session title.
struct AgentTitleReplyDto {
  bool applied = false;
  std::optional<std::string> title;
  bool operator==(const AgentTitleReplyDto&) const = default;
};

// The facts of one launch, decided once by whoever starts the agent (the
// launch pipeline, a local spawn) and taken by the agent record as they are:
// the start context, the pending row and the pid record are made from the
// same value, so no layer copies them from the command again.
struct AgentLaunchFacts {
  std::string id;
  std::string prompt;
  // The effective model; a runtime with its own transcript source answers
  // the model it resolved instead.
  std::optional<std::string> model;
  std::optional<std::string> effort;
  // The repository path as sent.
  std::string repo_path;
  std::string vendor;
  std::shared_ptr<const WorktreeInfo> worktree;
  std::shared_ptr<const ResolvedAccount> account;
  LaunchKind kind = LaunchKind::kDefault;
  std::optional<std::string> flow_run_id;
  std::optional<std::string> flow_role;
  std::optional<std::string> requester_user_id;
  std::optional<std::string> requester_display;
  std::optional<int32_t> inactivity_bound_seconds;
  // The ACP permission preset the command asked for.
  std::optional<std::string> permission_preset;
  std::optional<AgentStartTitle> start_title;
  // Without a start title the prompt shortened stands in, except for a
  // resumed agent, whose prompt is the nudge that brought it back.
  bool title_from_prompt = true;
  WorkLocation work = WorkLocation::kOwnedWorktree;
  bool scratch_workspace = false;
  bool is_private = false;
  // A fresh launch (no session resumed) is bridged from its start.
  bool bridged_since_start = false;
  // The session a hand-off successor takes over.
  std::optional<HandoffSourceContext> handoff_source;
};

class AgentInstance {
 public:
  using Launch = AgentLaunchFacts;

  // `runtime` is the started runtime with the roles it has.
  AgentInstance(boost::asio::any_io_executor executor, Launch launch, HostedRuntimeRoles runtime);
  AgentInstance(const AgentInstance&) = delete;
  AgentInstance& operator=(const AgentInstance&) = delete;

  const std::string id;
  std::string prompt;
  std::optional<std::string> effort;
  std::string repo_path;
  std::string vendor;
  const Shared<IHostedAgentRuntime> runtime;
  // The runtime's terminal; optional: none means the agent has no terminal.
  const std::shared_ptr<IAgentTerminal> terminal;
  // The runtime's transcript source; none: the agent's transcript is a
  // vendor file.
  const std::optional<Shared<IAcpTranscriptSource>> transcript_source;
  // The runtime's reap-verdict gate, under which a status starts; none: the
  // status goes out at once.
  const std::optional<std::reference_wrapper<ReapVerdictGate>> reap_gate;
  bool HasTerminal() const { return terminal != nullptr; }
  std::shared_ptr<const WorktreeInfo> worktree;
  // Cancels the output pump.
  CancelSource read_cts;
  std::shared_ptr<const ResolvedAccount> account;

  std::optional<std::string> session_id;
  // Further session ids the agent's transcript moved to.
  std::map<std::string, uint8_t> moved_to;
  std::optional<std::string> vendor_session;
  bool resume_pending = false;
  bool kept_interrupted = false;
  // A flow participant that may come back after a restart: the round state
  // its ledger entry keeps (its kind, tools, MCP allowlist and
  // certification as its launch asked for them). None for every other
  // agent.
  std::unique_ptr<const ParticipantResume> resumable_participant;
  bool KeepsResumeState() const { return resume_pending || kept_interrupted; }
  std::optional<std::string> continued_from_session_id;
  std::atomic<int32_t> handoff_takeover_started{0};
  // Cleared once the takeover's outcome is stored.
  std::unique_ptr<const HandoffSourceContext> handoff_source;
  std::optional<std::string> continues_agent_id;
  std::optional<std::string> resumed_session_id;
  std::atomic<bool> resume_answered{false};

  bool stop_requested = false;
  std::atomic<int32_t> run_report{run_report::kNone};
  std::atomic<int32_t> stops_in_flight{0};
  std::atomic<int32_t> unpersisted_wait_edges{0};
  // Orders this agent's status sends.
  AsyncGate status_send_gate;
  std::atomic<ReopenedTranscript> reopened_transcript{ReopenedTranscript::kNone};

  // Written only through the orchestrator's SetAgentStatus.
  std::string status{agent_status::kStarting};
  std::chrono::system_clock::time_point created_at{};
  std::chrono::system_clock::time_point last_output_at{};
  bool has_received_output = false;
  TerminalOutputBuffer output_buffer;
  std::optional<std::string> transcript_path;
  std::shared_ptr<TranscriptJournal> journal;
  AttachmentPlacement placement = AttachmentPlacement::kWorktree;
  std::optional<AgentStartTitle> start_title;
  const bool title_from_prompt;
  std::optional<std::string> resolved_title;
  std::optional<std::string> model;
  std::optional<std::vector<HostedAgentCommand>> commands;
  std::shared_ptr<AgentActivityClock> activity_clock;
  LaunchKind kind = LaunchKind::kDefault;
  std::optional<std::string> flow_run_id;
  std::optional<std::string> flow_role;
  std::optional<int32_t> inactivity_bound_seconds;
  std::optional<std::string> requester_user_id;
  std::optional<std::string> requester_display;
  std::optional<std::string> sandbox_policy;
  std::optional<std::string> approval_policy;
  std::optional<std::string> approvals_reviewer;
  std::optional<std::string> permission_preset;
  std::shared_ptr<const PolicySnapshot> policy_snapshot;
  bool policy_unavailable = false;
  bool bridged_since_start = false;
  std::string RuntimeTransport() const { return runtime->RuntimeTransport(); }
  std::atomic<int32_t> cleanup_started{0};
  bool IsCleanupStarted() const { return cleanup_started.load(std::memory_order_acquire) != 0; }
  std::atomic<int32_t> launch_failure_verdict_reported{0};
  // A session resumed in place that has not yet proved it stays up: an
  // early end is the resume's to report ("resume_failed: ..."), not the
  // run end's.
  bool in_place_undecided = false;
  std::optional<std::string> start_identity;
  std::optional<std::string> mcp_config_path;
  std::optional<std::string> reviewer_bridge_token;
  std::string pending_end_reason{"agent_exited"};
  std::optional<std::string> stop_detail;
  bool park_attempt_in_flight = false;
  bool is_private = false;
  bool registration_refused = false;
  // Completed with the registration's outcome.
  Completion<bool> registration;
  std::optional<std::string> registration_refusal;
  bool IsServerSilent() const { return is_private || registration_refused; }
  WorkLocation work = WorkLocation::kOwnedWorktree;
  bool scratch_workspace = false;
  std::optional<std::string> borrowed_snapshot_source;
  std::atomic<int32_t> reap_claimed{0};
  bool IsReapClaimed() const { return reap_claimed.load(std::memory_order_acquire) != 0; }
  uint16_t current_cols = 0;
  uint16_t current_rows = 0;
  // What its watched screen shows (an open dialog, a usage-limit notice) and
  // the chain that reports dialogs to the server in screen order.
  AgentScreenNotes screen_notes;
  // The vendor's reader of this agent's screen. Optional: none until the
  // screen's first chunk makes it.
  std::shared_ptr<IScreenWatcher> screen_watcher;
  // The compaction last started for this record; an agent back under the
  // same id (a resume) starts without one.
  std::shared_ptr<RunningCompaction> compaction;
  std::optional<CancelSource> acp_cts;
  // The ACP transcript's forwarding state, set when it was bound; the run's
  // end drains its forwarder before cancelling it.
  std::shared_ptr<AgentAcpTranscript> acp_transcript;
  // Cancelled once the run ended; releases everything waiting for the exit.
  CancelSource exited_cts;
  // Started by session-id detection and by the registration follow-up;
  // finalisation awaits both before it reads the exit code.
  std::optional<Completion<Done>> session_id_detection;
  std::optional<Completion<Done>> registration_follow_up;

  // Local control: the attached terminal clients (their sinks and sizes)
  // and the size the server asked for. The output pump offers every chunk
  // to them right after appending it to output_buffer.
  AgentTerminalClients terminal_clients;

  // The start title's text when it has one, else the prompt shortened (a
  // resumed agent's: empty); fixed by the first read.
  const std::string& Title();
  // ResumedSessionId when its canonical form is SessionId's.
  std::optional<std::string> AnnouncedResumedSessionId() const;
  // Pending becomes Refused; true when it is Refused now.
  bool TryRefuseReopenedTranscript();
  // The first reason is kept; completes the registration with false once.
  void RefuseRegistration(std::optional<std::string> reason);
  // Completed when the agent's last running stop has settled; made when a
  // stop first asks for it.
  Completion<Done>& StopSettled();
  // The section in which input is delivered and a reaper claims the agent;
  // made when first entered.
  AsyncGate& BorrowedSnapshotGate();
  // None = not known.
  std::optional<bool> TranscriptBound() const;
  void SetTranscriptBound(std::optional<bool> bound);

 private:
  boost::asio::any_io_executor executor_;
  std::optional<Completion<Done>> stop_settled_;
  std::unique_ptr<AsyncGate> borrowed_snapshot_gate_;
  std::optional<std::string> title_;
  std::atomic<int32_t> transcript_bound_{0};
};

}  // namespace drav
