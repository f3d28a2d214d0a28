#pragma once

// Bringing back, after a restart, the agents a previous daemon left in its
// resume ledger. At start the ledger is sorted: long-interrupted entries are
// deleted, entries that may not come back are interrupted with their reason
// (and reported to the server once it is connected), the rest are resumed
// through a lane of a few attempts at a time. An attempt relaunches the
// agent's vendor program in its own session and workspace through the
// launch pipeline (under the server's lease on the session, when it grants
// one), puts its saved terminal back, and keeps it only when it stays up
// through the readiness window. Where that is impossible, or failed in a way
// that leaves the work recoverable, a new agent continues the work in the
// same workspace and takes the entry over. The same lane serves
// `drav agent resume` for an interrupted entry.
//
// Loop-only, except SortResumeLedger (blocking file work, off the loop,
// while the control socket may already list agents: the resuming set has
// its own lock).

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/contracts/launch_command_records.h"
#include "core/logging/log.h"
#include "core/resume/resume_ledger.h"
#include "daemon/control/admission_fence.h"
#include "daemon/control/local_control_server.h"
#include "daemon/orchestrator/handoff/source_lease_keeper.h"
#include "daemon/orchestrator/launch/resume_termination.h"
#include "daemon/orchestrator/launch_checks.h"
#include "daemon/orchestrator/local/local_control_parts.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/resume/agent_resume_ledger.h"
#include "daemon/orchestrator/resume/participant_recovery.h"
#include "daemon/orchestrator/resume/resume_decisions.h"
#include "daemon/orchestrator/resume/resume_reports.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/vendors/vendor_tables/resume_entry_migrations.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

class AgentRunEnd;
class AgentSteering;
class AgentTable;
class DaemonStatusNotifier;
class DisabledAgentSessions;
class LaunchAdmission;
class ContinuationTakeovers;
class BorrowAuthorizer;
class HandoffTakeovers;
class InPlaceResumeProbe;
class IReviewerCertificationFacts;
class ITakeoverServer;
class OrphanReaper;

struct BootResumeSettings {
  // Attempts at a time; at least 1.
  int32_t concurrency = 2;
  // How long a resumed agent must stay up; 0: no wait.
  std::chrono::seconds readiness{10};
  // Entries not alive for longer are not resumed; 0: no bound.
  std::chrono::seconds max_age{86400};
  bool auto_resume = true;
  // The instance id of the daemon that ran before this one, when known: a
  // flow participant comes back only from that daemon's shutdown.
  std::optional<std::string> prior_instance_id;
  // The previous daemon's last heartbeat, when it left one.
  std::optional<std::chrono::system_clock::time_point> last_heartbeat;
  // Renewals of a resumed session's lease on the server.
  SourceLeaseSettings lease;
  // Where a vendor's old entries' transcripts are looked up: the person's
  // home and the default configuration directory (an account's directory
  // has its own layout).
  ResumeEntryMigration::Homes vendor_homes;
};

// What of the orchestrator a resume works in, each part living as long as
// the orchestrator: its loop and stop, the run's epoch and instance id, its
// agents and the sessions the person ran disabled, the status notifier, the
// admission of launches, the steering and how an agent ends.
struct OrchestratorResumeParts {
  boost::asio::any_io_executor executor;
  CancelToken shutdown;
  std::string epoch;
  std::string instance_id;
  AgentTable& table;
  const DisabledAgentSessions& sessions;
  DaemonStatusNotifier& notifier;
  LaunchAdmission& admission;
  AgentSteering& steering;
  AgentRunEnd& run_end;
};

// The outside parts an attempt uses: each required but the accounts.
struct BootResumeParts {
  OrchestratorResumeParts orchestrator;
  ILaunchPipeline& pipeline;
  IOrchestratorHub& hub;
  AdmissionFence& fence;
  // Earlier processes the start-up could not settle.
  const OrphanReaper& reaper;
  const ResumeLedger& ledger;
  AgentResumeLedger& entries;
  RuntimeFactoryList factories;
  // The decision log a resumed launch is entered in.
  ILaunchConsent& consent;
  // The server's lease on a resumed session, and the end of a process that
  // may outlive a failed resume (whether it is still the one this daemon
  // started).
  HandoffTakeovers& leases;
  const ResumeTermination& termination;
  // The server the summary of an earlier session is read from, and the
  // takeover of that session by the agent that continues it.
  ITakeoverServer& server;
  ContinuationTakeovers& continuations;
  // The hub connection a resumed reviewer's certification is bound to.
  const IReviewerCertificationFacts& connection;
  // The checks a session resumed in place passes again: its store, and its
  // directory's lending.
  const InPlaceResumeProbe& in_place;
  const BorrowAuthorizer& borrow;
  // The daemon's account registry.
  const IAccountChooser& accounts;
};

class BootResume final : public IAgentResumer, public ILedgerOnlyAgents {
 public:
  static constexpr std::chrono::milliseconds kReadinessPoll{50};

  static constexpr LogMessage kLogResumeOutcome{13150, LogLevel::kInformation, "LogResumeOutcome",
                                                "Resume: agent {AgentId} {Outcome}"};
  static constexpr LogMessage kLogResumeFailed{13151, LogLevel::kWarning, "LogResumeFailed",
                                               "Resume: resuming agent {AgentId} failed"};
  static constexpr LogMessage kLogResumeNudgedLostWork{
      13180, LogLevel::kInformation, "LogResumeNudgedLostWork",
      "Resume: agent {AgentId} lost background work to the restart and was nudged"};
  static constexpr LogMessage kLogResumeNudgeDropped{
      13181, LogLevel::kWarning, "LogResumeNudgeDropped",
      "Resume: agent {AgentId} lost background work but its nudge was dropped: {Reason}"};
  static constexpr LogMessage kLogInPlaceRetireUnconfirmed{
      13182, LogLevel::kWarning, "LogInPlaceRetireUnconfirmed",
      "In-place resume: agent {AgentId} failed but could not be confirmed stopped; left running"};
  // How often an idle resumed agent's transcript is checked for lost work.
  static constexpr int32_t kLostWorkChecks = 12;
  static constexpr LogMessage kLogContinueSummaryUnavailable{
      13183, LogLevel::kInformation, "LogContinueSummaryUnavailable",
      "Continue: the summary of previous session {SessionId} is unavailable"};
  static constexpr std::chrono::seconds kSummaryTimeout{10};

  // Throws std::invalid_argument when a part is missing.
  BootResume(BootResumeParts parts, const Clock& clock, BootResumeSettings settings, Logger logger);

  // Sorts the main ledger; false when it could not be read (then nothing
  // resumes). Once, at start, before the ledger is loaded.
  bool SortResumeLedger();
  // After the server connection is up; ends when every attempt ended.
  boost::asio::awaitable<void> ResumeOnBootAsync(CancelToken token);
  // The AgentResume request: "unknown", "not_interrupted",
  // "blocked:<reason>" or "resuming".
  boost::asio::awaitable<Result<std::string>> ResumeInterruptedAsync(std::string agent_id) override;

  // The sort's lists, in order.
  const std::vector<ResumeLedgerEntry>& ToResume() const { return to_resume_; }
  const std::vector<std::pair<ResumeLedgerEntry, std::string>>& Blocked() const { return blocked_; }
  const std::vector<std::pair<ResumeLedgerEntry, std::string>>& ParticipantsNotResumed() const {
    return participants_.NotResumed();
  }
  // ILedgerOnlyAgents: the stops of agents known only to the ledger.
  boost::asio::awaitable<DiscardedEntry> DiscardResumeEntryAsync(std::string agent_id) override;
  boost::asio::awaitable<bool> WithdrawPendingAsync(std::string agent_id) override;
  std::vector<std::string> PendingParticipantIds() const override;
  std::optional<ResumeLedgerEntry> ParticipantEntry(const std::string& agent_id) const override;
  // The owned worktree and the attachments of an entry whose agent will not
  // come back.
  boost::asio::awaitable<void> RemoveDiscardedResourcesAsync(const ResumeLedgerEntry& entry) override;
  // ILedgerOnlyAgents (reads the main ledger).
  std::vector<LedgerOnlyAgent> LedgerOnlyAgents() const override;
  bool IsResuming(const std::string& agent_id) const override;

  // Whether a resumed agent stays up through the readiness window.
  boost::asio::awaitable<bool> SurvivesReadinessAsync(const std::shared_ptr<AgentInstance>& agent, CancelToken token);

 private:
  struct NativeResult {
    bool failed = false;
    std::string reason;
    std::optional<int32_t> exit_code;
  };

  boost::asio::awaitable<void> RunResumeThroughLaneAsync(ResumeLedgerEntry entry, CancelToken token);
  boost::asio::awaitable<ResumeOutcome> ResumeEntryAsync(const ResumeLedgerEntry& entry, CancelToken token);
  boost::asio::awaitable<NativeResult> NativeResumeAsync(const ResumeLedgerEntry& entry, CancelToken token);
  boost::asio::awaitable<NativeResult> RelaunchAsync(const ResumeLedgerEntry& entry,
                                                     const LaunchConsentDecision& consent, LaunchHold& hold,
                                                     CancelToken token, SourceLeaseKeeper* keeper);
  // The steps of RelaunchAsync: why the launch did not bring the agent back
  // (none when it did), and the end of one that came back but may not stay
  // (none when it stays). A process that could not be stopped keeps the
  // source lease.
  std::optional<NativeResult> LaunchRefusal(const ResumeLedgerEntry& entry, const ResumeLaunch& resume,
                                            const std::shared_ptr<AgentInstance>& agent,
                                            const Result<CommandOutcome>& outcome, SourceLeaseKeeper* keeper);
  boost::asio::awaitable<std::optional<NativeResult>> EndUnreadyAsync(const ResumeLedgerEntry& entry,
                                                                      const std::shared_ptr<AgentInstance>& agent,
                                                                      bool passed, SourceLeaseKeeper* keeper);
  NativeResult KeepSurvivor(const ResumeLedgerEntry& entry, const ProcessEvidence& survivor, SourceLeaseKeeper* keeper);
  // Why the entry's agent may not come back in the person's directory it
  // worked in (borrowed, or resumed in place); none for a daemon-owned
  // worktree.
  std::optional<std::string> DirectoryRefusal(const ResumeLedgerEntry& entry) const;
  boost::asio::awaitable<void> NudgeIfWorkWasLostAsync(std::shared_ptr<AgentInstance> agent, ResumeLedgerEntry entry);
  // A new agent that continues the entry's work in the same workspace.
  boost::asio::awaitable<ResumeOutcome> ContinueEntryAsync(const ResumeLedgerEntry& entry, const std::string& reason,
                                                           CancelToken token);
  boost::asio::awaitable<std::optional<std::string>> ReadPreviousSummaryAsync(std::optional<std::string> session_id,
                                                                              CancelToken token);
  boost::asio::awaitable<std::shared_ptr<AgentInstance>> LaunchContinuationAsync(const ResumeLedgerEntry& entry,
                                                                                 const ResumeLedgerEntry& successor,
                                                                                 std::string prompt,
                                                                                 CancelToken token);
  boost::asio::awaitable<bool> TryHandOverContinuationAsync(const ResumeLedgerEntry& entry,
                                                            const ResumeLedgerEntry& successor,
                                                            const std::shared_ptr<AgentInstance>& agent);
  boost::asio::awaitable<void> ReportSupersededAsync(const ResumeLedgerEntry& entry, const std::string& reason);
  // The entry of the agent that continues `entry` as `agent_id`.
  ResumeLedgerEntry SuccessorEntry(const ResumeLedgerEntry& entry, std::string agent_id) const;
  LaunchConsentDecision RecordConsent(const std::string& agent_id, const ResumeLedgerEntry& entry,
                                      std::string source) const;
  std::optional<std::string> ResumeBlockedReason(const ResumeLedgerEntry& entry) const;
  // The entry with the transcript path it was written without, when its
  // vendor finds the transcript (and written back); else as it was.
  ResumeLedgerEntry WithTranscriptPath(ResumeLedgerEntry entry) const;
  // Off the loop.
  std::optional<ResumeLedgerEntry> RecordFailedAttempt(const ResumeLedgerEntry& entry, const std::string& last_error);
  void InterruptEntry(const std::string& agent_id, const std::string& reason);
  std::shared_ptr<IHostedAgentRuntimeFactory> FactoryFor(std::string_view vendor) const;
  std::optional<std::string> ReadStoredLastError(const std::string& agent_id) const;

  BootResumeParts parts_;
  const Clock& clock_;
  BootResumeSettings settings_;
  Logger logger_;
  std::vector<ResumeLedgerEntry> to_resume_;
  std::vector<std::pair<ResumeLedgerEntry, std::string>> blocked_;
  ResumeReports reports_;
  ParticipantRecovery participants_;
  // Set when the boot run starts, once the server is connected: a resume
  // asked for earlier waits for it, since its agent registers with the
  // server.
  std::optional<Completion<Done>> server_connected_;
};

// Whether a resumed agent stays up through `readiness`: false once its
// process exits, it leaves `table`, or `token` is cancelled first.
boost::asio::awaitable<bool> AgentSurvivesReadinessAsync(const AgentTable& table,
                                                         const std::shared_ptr<AgentInstance>& agent,
                                                         const Clock& clock, std::chrono::nanoseconds readiness,
                                                         CancelToken token);

}  // namespace drav
