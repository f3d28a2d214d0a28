#pragma once

// Keeping agent processes from outliving the daemon's knowledge of them:
//
// - OrphanReaper ends agents left by earlier runs of this daemon, found
//   through their pid records and through their environment markers, and
//   lists those it could not resolve;
// - AgentKillQuarantine holds agents whose child was still alive after their
//   clean-up and retries killing them;
// - AgentProcessRecovery is the orchestrator's side of both: single-flight
//   passes, the resolved-candidates ledger, and stops through a pid record.
//
// A run is told apart from earlier ones by its epoch (a random value per
// run): the same value is written into pid records, children's markers and
// ledger entries. Nothing here signals a process whose start token does not
// match or cannot be compared.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/logging/log.h"
#include "core/store/agent_process_stores.h"

namespace drav {

// What this run knows of resumes: whether an agent of an earlier run will be
// resumed by this one (its flow fields are then withheld from the ledger),
// and whether the earlier run stopped it to be resumed.
class IResumePlans {
 public:
  virtual ~IResumePlans() = default;
  virtual bool Resuming(std::string_view agent_id) const = 0;
  virtual bool StoppedForResume(std::string_view agent_id) const = 0;
};

class OrphanReaper {
 public:
  struct Options {
    const AgentPidRecordStore& records;
    const MarkerCandidateStore& markers;
    std::string daemon_id;
    std::string epoch;  // this run's
    Logger logger;
    const Clock& clock;
    // Where a candidate whose process is gone is entered; a record is
    // deleted only once its entry is written, so a failed write is retried
    // on the next pass.
    ResolvedCandidatesLedger& ledger;
    const IResumePlans& resume_plans;
    // Whose processes the environment scan reads.
    uid_t uid = 0;
  };

  explicit OrphanReaper(Options options);

  // One pass: marker candidates, records of other epochs, then the
  // environment scan. A cancellation ends it between items.
  boost::asio::awaitable<void> ReapOnceAsync(CancelToken cancel);
  std::vector<UnresolvedStartupCandidate> BlockedCandidates() const;
  StartupDiscovery CurrentDiscovery() const;

  boost::asio::awaitable<void> ResolveMarkerCandidateAsync(const MarkerCandidate& candidate, CancelToken cancel);
  // Whether the scan and every candidate write succeeded.
  boost::asio::awaitable<bool> ScanEnvMarkersAsync(CancelToken cancel);
  void LogRecordResolved(const AgentPidRecord& record, bool killed, bool stopped_for_resume) const;
  bool StoppedForResume(std::string_view agent_id) const;

  // The live processes of `uid` (other than this one) that carry the markers
  // of daemon `daemon_id` and an epoch other than `epoch`, skipping the pids
  // in `skip`. Blocking: reads /proc.
  static std::vector<MarkerCandidate> ScanProcesses(uid_t uid, std::string_view daemon_id, std::string_view epoch,
                                                    const std::vector<pid_t>& skip);

 private:
  Result<void> NoteRecordResolved(const AgentPidRecord& record);
  void EmitAndClear(const MarkerCandidate& candidate);
  boost::asio::awaitable<void> ReapRecordAsync(const AgentPidRecord& record, CancelToken cancel);

  Options options_;
  mutable std::mutex mutex_;
  StartupDiscovery discovery_{.marker_scan_state = MarkerScanState::kNotApplicable, .last_successful_scan_at = {}};
};

class AgentKillQuarantine {
 public:
  struct Entry {
    std::string agent_id;
    int32_t pid = 0;
    std::string identity;
    std::string kind;
    json::DateTimeOffset created_at;
    std::optional<std::string> flow_run_id;
    std::optional<std::string> flow_role;

    bool operator==(const Entry&) const = default;
  };

  AgentKillQuarantine(Logger logger, const Clock& clock) : logger_(std::move(logger)), clock_(clock) {}

  // Replaces an older entry of the agent.
  void Put(Entry entry);
  size_t Count() const;
  std::vector<QuarantinedAgentInfo> Snapshot() const;
  // The entries confirmed gone and removed by this pass. An entry replaced
  // meanwhile stays; one failing entry does not stop the pass.
  boost::asio::awaitable<std::vector<Entry>> RetryAllAsync(CancelToken cancel);

 private:
  Logger logger_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

class AgentProcessRecovery {
 public:
  // `state_directory` is the daemon's.
  struct Options {
    std::string state_directory;
    std::string daemon_id;
    std::string epoch;
    const Clock& clock;
    uid_t uid = 0;
  };

  AgentProcessRecovery(Options options, Shared<const IResumePlans> resume_plans);

  AgentPidRecordStore& Records() { return records_; }
  MarkerCandidateStore& Markers() { return markers_; }
  ResolvedCandidatesLedger& Ledger() { return ledger_; }
  OrphanReaper& Reaper() { return reaper_; }
  AgentKillQuarantine& Quarantine() { return quarantine_; }
  const IResumePlans& ResumePlans() const { return *resume_plans_; }

  // Single-flight: a call that finds a pass running returns at once.
  boost::asio::awaitable<void> ReapOrphansOnceAsync(CancelToken cancel);
  boost::asio::awaitable<void> RetryQuarantineOnceAsync(CancelToken cancel);
  // Whether the agent's recorded process is gone (true without a record);
  // a gone process is entered in the ledger and its record deleted. The
  // error is a failed ledger write (the record then stays).
  boost::asio::awaitable<Result<bool>> TryStopByPidRecordAsync(std::string agent_id, CancelToken cancel);
  boost::asio::awaitable<Result<bool>> StopByPidRecordAsync(AgentPidRecord record, CancelToken cancel);

 private:
  Options options_;
  Shared<const IResumePlans> resume_plans_;
  Logger logger_;
  AgentPidRecordStore records_;
  MarkerCandidateStore markers_;
  ResolvedCandidatesLedger ledger_;
  OrphanReaper reaper_;
  AgentKillQuarantine quarantine_;
  std::atomic<bool> reaping_{false};
  std::atomic<bool> retrying_{false};
};

}  // namespace drav
