#pragma once

// Bringing back, after a restart, the agents a previous daemon left in its
// resume ledger. At start the ledger is sorted: long-interrupted entries are
// deleted, entries that may not come back are interrupted with their reason
// (and reported to the server once it is connected), the rest are resumed
// through a lane of a few attempts at a time. An attempt relaunches the
// agent's vendor program in its own session through the launch pipeline,
// puts its saved terminal back, and keeps it only when it stays up through
// the readiness window. The same lane serves `drav agent resume` for an
// interrupted entry.
//
// Loop-only, except SortResumeLedger (blocking file work, off the loop,
// while the control socket may already list agents: the resuming set has
// its own lock).

#include <boost/asio/awaitable.hpp>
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
#include "core/contracts/launch_command_records.h"
#include "core/logging/log.h"
#include "core/resume/resume_ledger.h"
#include "daemon/control/admission_fence.h"
#include "daemon/control/local_control_server.h"
#include "daemon/orchestrator/local/local_control_parts.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/orchestrator/resume/agent_resume_ledger.h"
#include "daemon/orchestrator/resume/resume_decisions.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

class AgentOrchestrator;
class OrphanReaper;

struct BootResumeSettings {
  // Attempts at a time; at least 1.
  int32_t concurrency = 2;
  // How long a resumed agent must stay up; 0: no wait.
  std::chrono::seconds readiness{10};
  // Entries not alive for longer are not resumed; 0: no bound.
  std::chrono::seconds max_age{86400};
  bool auto_resume = true;
  // The previous daemon's last heartbeat, when it left one.
  std::optional<std::chrono::system_clock::time_point> last_heartbeat;
};

// The outside parts an attempt uses, each required.
struct BootResumeParts {
  AgentOrchestrator* orchestrator = nullptr;
  ILaunchPipeline* pipeline = nullptr;
  IOrchestratorHub* hub = nullptr;
  AdmissionFence* fence = nullptr;
  // Earlier processes the start-up could not settle.
  const OrphanReaper* reaper = nullptr;
  std::shared_ptr<const ResumeLedger> ledger;
  std::shared_ptr<AgentResumeLedger> entries;
  RuntimeFactoryList factories;
};

class BootResume final : public IAgentResumer, public ILedgerOnlyAgents {
 public:
  static constexpr std::chrono::milliseconds kReadinessPoll{50};

  static constexpr LogMessage kLogResumeOutcome{13150, LogLevel::kInformation, "LogResumeOutcome",
                                                "Resume: agent {AgentId} {Outcome}"};
  static constexpr LogMessage kLogResumeFailed{13151, LogLevel::kWarning, "LogResumeFailed",
                                               "Resume: resuming agent {AgentId} failed"};
  static constexpr LogMessage kLogResumeLaneFailed{13152, LogLevel::kError, "LogResumeLaneFailed",
                                                   "Resume: the boot resume lane failed"};
  static constexpr LogMessage kLogLedgerUnreadable{13153, LogLevel::kWarning, "LogResumeLedgerUnreadable",
                                                   "Resume ledger: the ledger could not be read; nothing resumes"};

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
  // ILedgerOnlyAgents (reads the main ledger).
  std::vector<LedgerOnlyAgent> LedgerOnlyAgents() const override;
  bool IsResuming(const std::string& agent_id) const override;

  // The launch command of an interactive agent resumed in its own session.
  static LaunchAgentCommand BuildInteractiveResumeCommand(const ResumeLedgerEntry& entry,
                                                          std::chrono::system_clock::time_point last_alive);

 private:
  struct NativeResult {
    bool failed = false;
    std::string reason;
    std::optional<int32_t> exit_code;
  };

  boost::asio::awaitable<void> RunResumeThroughLaneAsync(ResumeLedgerEntry entry, CancelToken token);
  boost::asio::awaitable<ResumeOutcome> ResumeEntryAsync(const ResumeLedgerEntry& entry, CancelToken token);
  boost::asio::awaitable<NativeResult> NativeResumeAsync(const ResumeLedgerEntry& entry, CancelToken token);
  boost::asio::awaitable<bool> SurvivesReadinessAsync(const std::shared_ptr<AgentInstance>& agent, CancelToken token);
  std::optional<std::string> ResumeBlockedReason(const ResumeLedgerEntry& entry) const;
  // Off the loop.
  std::optional<ResumeLedgerEntry> RecordFailedAttempt(const ResumeLedgerEntry& entry, const std::string& last_error);
  void InterruptEntry(const std::string& agent_id, const std::string& reason);
  boost::asio::awaitable<void> ReportResumeFailedAsync(const ResumeLedgerEntry& entry, const std::string& reason,
                                                       std::optional<int32_t> exit_code);
  std::shared_ptr<IHostedAgentRuntimeFactory> FactoryFor(std::string_view vendor) const;
  std::optional<std::string> ReadStoredLastError(const std::string& agent_id) const;

  BootResumeParts parts_;
  const Clock& clock_;
  BootResumeSettings settings_;
  Logger logger_;
  std::vector<ResumeLedgerEntry> to_resume_;
  std::vector<std::pair<ResumeLedgerEntry, std::string>> blocked_;
  // The entries being resumed, by agent id.
  mutable std::mutex resuming_mutex_;
  std::map<std::string, ResumeLedgerEntry> resuming_;
};

}  // namespace drav
