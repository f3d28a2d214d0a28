#pragma once

// What a launch leaves behind and claims: the recorder's claim on a hosted
// Claude Code transcript, the failed-launch capture of the terminal's tail,
// the discard of a failed launch's transcript journal, the start-up failure
// test, the fast failure of a launch wedged on a dialog, and the pid record
// of a started agent.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/contracts/agent_report_records.h"
#include "core/logging/log.h"
#include "core/recording/discardable_journal.h"
#include "core/recording/journal_path_locks.h"
#include "core/recording/transcript_journal.h"
#include "core/store/agent_process_stores.h"
#include "daemon/acp/acp_reconnect_support.h"
#include "daemon/runtimes/terminal_output_buffer.h"
#include "recording/input_log.h"
#include "recording/recorded_source.h"

namespace drav {

class IHostedAgentRuntime;
struct AgentLaunchFacts;

// The recorder's side of a claim (the daemon recorder implements it).
class IRecordingClaimant {
 public:
  virtual ~IRecordingClaimant() = default;
  virtual bool Enabled() const = 0;
  // True when the recording scope leaves the directory's sessions to the
  // vendor's hooks.
  virtual boost::asio::awaitable<bool> LeftToHooksAsync(std::optional<std::string> cwd) = 0;
  virtual boost::asio::awaitable<bool> ClaimAsync(RecordedSource source, CancelToken shutdown) = 0;
  // Claude Code's project directory of a working directory, in the
  // account's layout (the default layout without an account).
  virtual std::string ClaudeProjectDir(const std::optional<std::string>& account, std::string_view cwd) const = 0;
  // The input log of the claimed session, reset for the new process.
  virtual std::shared_ptr<InputLog> InputLogForNewProcess(const RecordedSource& source) = 0;
  // The claimed agent runs: its recording starts.
  virtual void StartForAgent(const RecordedSource& source) = 0;
  // The launch failed after the claim: the claim goes, unless its recording
  // already started.
  virtual void ReleaseClaim(const RecordedSource& source) = 0;
};

struct RecordingClaimRequest {
  std::string agent_id;
  std::string vendor;
  std::optional<std::string> session_id;
  bool is_private = false;
  // The agent's working directory.
  std::optional<std::string> cwd;
  std::optional<std::string> account;
  bool skip_title = false;
};

// The claimed source, or none when the daemon does not record this session.
// `recorder` may be null; its ClaudeProjectDir places the transcript.
boost::asio::awaitable<std::optional<RecordedSource>> ClaimRecordingAsync(IRecordingClaimant* recorder,
                                                                          RecordingClaimRequest request,
                                                                          CancelToken shutdown);

inline constexpr std::chrono::seconds kJournalLockWait{2};

// Completes a failed launch's journal and, when this launch created its
// file and the completion was clean, deletes the file under its path lock
// (waiting up to 2 s). Never raises: failures are logged.
boost::asio::awaitable<void> DiscardFailedLaunchJournalAsync(IDiscardableJournal* journal, std::string agent_id,
                                                             JournalPathLocks& locks, Logger logger);

// The transcript journals of launches. The pipeline builds each launch's
// journal before the start (a runtime with its own transcript opens it when
// its session starts), the agent's clean-up completes it, and a failed
// launch discards it.
class ILaunchJournals {
 public:
  virtual ~ILaunchJournals() = default;
  // The agent's journal, built but not opened.
  virtual std::shared_ptr<TranscriptJournal> ForAgent(const std::string& agent_id) = 0;
  // DiscardFailedLaunchJournalAsync under the journals' path locks.
  virtual boost::asio::awaitable<void> DiscardFailedLaunchAsync(std::shared_ptr<TranscriptJournal> journal,
                                                                std::string agent_id) = 0;
};

// "<state>/transcripts/<agent file stem>.jsonl", appended with synced
// writes under the process's one path-lock table (shared with the sweep).
class LaunchJournals final : public ILaunchJournals {
 public:
  // `clock` and `locks` outlive this and every journal it builds.
  LaunchJournals(boost::asio::any_io_executor executor, const Clock& clock, JournalPathLocks& locks,
                 std::string state_directory);
  std::shared_ptr<TranscriptJournal> ForAgent(const std::string& agent_id) override;
  boost::asio::awaitable<void> DiscardFailedLaunchAsync(std::shared_ptr<TranscriptJournal> journal,
                                                        std::string agent_id) override;

 private:
  boost::asio::any_io_executor executor_;
  const Clock& clock_;
  JournalPathLocks& locks_;
  std::string state_directory_;
  Logger journal_logger_;
  Logger logger_;
};

inline constexpr std::chrono::seconds kStartupWindow{2};
// No output at all, or the last output came less than 2 s after creation.
bool IsStartupFailure(std::chrono::system_clock::time_point created_at,
                      std::chrono::system_clock::time_point last_output_at, bool has_received_output);

// The failed-launch capture files, one per agent id (a later failure
// replaces the earlier), 0600 in an owner-only directory. The tail is kept
// raw: the file never leaves the machine.
class FailedLaunchLog {
 public:
  static constexpr size_t kTailBytes = 65'536;

  // `directory` is "<state>/agents/failed"; `clock` must outlive this.
  FailedLaunchLog(const Clock& clock, std::string directory, size_t tail_bytes = kTailBytes);

  // The full path written, or none (nothing is raised).
  std::optional<std::string> Persist(std::optional<std::string_view> agent_id, std::string_view output,
                                     std::string_view reason) const;
  static std::string SafeName(std::optional<std::string_view> agent_id);
  const std::string& Directory() const { return directory_; }

 private:
  const Clock& clock_;
  std::string directory_;
  size_t tail_bytes_;
};

// Persists the agent's buffered output when a log exists; logs the path.
void PersistFailedLaunchLog(const FailedLaunchLog* log, const Logger& logger, std::string_view agent_id,
                            const TerminalOutputBuffer& output, std::string_view reason);

// The server side of a wedged launch's reports (the hub connection).
class ILaunchFailureReports {
 public:
  virtual ~ILaunchFailureReports() = default;
  // Started, not awaited.
  virtual void StartLaunchFailed(const std::string& agent_id, const std::string& reason) = 0;
  virtual void StartStatusFailed(const std::string& agent_id) = 0;
  virtual void QueueRunStopped(const std::string& agent_id, AgentRunStopped event) = 0;
};

// What the agent table does for a wedged launch.
class IWedgedLaunchSteps {
 public:
  virtual ~IWedgedLaunchSteps() = default;
  // Sets the status "Failed" and the pending end reason given.
  virtual void MarkFailed(std::string_view end_reason) = 0;
  // Cancels the agent's output reading, so the pump ends and finalises.
  virtual void CancelReading() = 0;
};

struct WedgedLaunchAgent {
  std::string id;
  bool server_silent = false;
  // The agent's screen buffer, which keeps the wedged screen.
  TerminalOutputBuffer& output;
  // Optional: none leaves no child to terminate.
  std::shared_ptr<IHostedAgentRuntime> runtime;
  IWedgedLaunchSteps& steps;
};

inline constexpr std::string_view kConsentDialogWedge = "consent_dialog_wedge";
inline constexpr std::chrono::seconds kWedgeTerminateGrace{5};

boost::asio::awaitable<void> FailWedgedLaunchAsync(WedgedLaunchAgent agent, std::string reason, std::string screen,
                                                   const FailedLaunchLog* log, ILaunchFailureReports* reports,
                                                   std::optional<std::string> daemon_instance_id, Logger logger);

struct PidRecordAgent {
  std::string id;
  std::string kind;  // the LaunchKind member name
  std::string vendor;
  std::optional<std::string> flow_run_id;
  std::optional<std::string> flow_role;

  static PidRecordAgent Of(const AgentLaunchFacts& facts);
};

struct PidRecordDaemon {
  // None in a daemon that keeps no pid records (no state directory to keep
  // them in): the launches then write and clear nothing.
  std::optional<std::reference_wrapper<const AgentPidRecordStore>> store;
  std::string daemon_id;
  std::string daemon_epoch;
  // What the records are stamped by.
  std::reference_wrapper<const Clock> clock;
};

enum class RecordingClaimReason {
  // A live agent process whose start identity could not be captured.
  kStartIdentityUnavailable,
};
constexpr std::string_view ReasonText(RecordingClaimReason reason) {
  switch (reason) {
    case RecordingClaimReason::kStartIdentityUnavailable:
      return "start_identity_unavailable";
  }
  return {};
}

// Writes the pid record of a started agent. Answers the start identity the
// agent keeps (none when it keeps none). Fails only for a live process whose
// identity cannot be captured: the launch fails closed then.
Result<std::optional<std::string>> PersistPidRecordOrThrow(const PidRecordDaemon& daemon, const PidRecordAgent& agent,
                                                           int pid, std::optional<std::string> start_identity);

// The agent's pid record as a runtime that starts children after its launch
// keeps it: Record writes it for a new child through PersistPidRecordOrThrow,
// Clear deletes it. Without a store both do nothing.
class LaunchPidRecord final : public IAcpPidRecord {
 public:
  LaunchPidRecord(PidRecordDaemon daemon, PidRecordAgent agent)
      : daemon_(std::move(daemon)), agent_(std::move(agent)) {}
  Result<void> Record(pid_t pid) override;
  void Clear() override;

 private:
  const PidRecordDaemon daemon_;
  const PidRecordAgent agent_;
};

}  // namespace drav
