#pragma once

// The durable files by which a daemon run finds the agent processes of the
// runs before it: one pid record per hosted agent ("agents/"), one file per
// marker candidate found by the environment scan ("marker-candidates/"), and
// the ledger of resolved candidates the server has not yet acknowledged
// ("resolved-candidates.json"). All three live in the daemon's state
// directory and are written by atomic replacement (fsync'd: they must
// survive a crash).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/contracts/agent_pid_record.h"
#include "core/contracts/command_ack_records.h"
#include "core/contracts/startup_candidate_records.h"
#include "core/logging/log.h"

namespace drav {

// "<sha256 hex of the agent id>.json": agent ids never reach a path.
std::string AgentFileStem(std::string_view agent_id);

class AgentPidRecordStore {
 public:
  AgentPidRecordStore(Logger logger, std::string directory);

  const std::string& Directory() const { return directory_; }
  std::string PathFor(std::string_view agent_id) const;

  // Creates the directory (owner-only) when needed and replaces the record.
  Result<void> Write(const AgentPidRecord& record) const;
  // Failures are logged and swallowed.
  void Delete(std::string_view agent_id) const;
  bool Exists(std::string_view agent_id) const;

  struct ReadAnswer {
    std::optional<AgentPidRecord> record;
    // False when the absence of a record does not prove that the agent has
    // no process (a quarantined copy exists, or the read failed).
    bool certain = false;
  };
  ReadAnswer TryRead(std::string_view agent_id) const;

  // Every valid record directly in the directory ("*.json" only), in
  // directory order; invalid ones are quarantined on the way.
  std::vector<AgentPidRecord> ReadAll() const;
  // The first record of ReadAll for the agent.
  std::optional<AgentPidRecord> Find(std::string_view agent_id) const;

  // Moves `path` aside (MoveAside: "<path>.corrupt-<stamp>-<hex>"), keeping
  // every earlier quarantined copy.
  bool TryQuarantine(const std::string& path) const;

 private:
  std::optional<AgentPidRecord> ReadRecord(const std::string& path, std::error_code* missing) const;

  Logger logger_;
  std::string directory_;
};

class MarkerCandidateStore {
 public:
  MarkerCandidateStore(Logger logger, std::string directory);

  std::string PathFor(std::string_view agent_id) const;
  Result<void> Write(const MarkerCandidate& candidate) const;
  // True when a file existed and was deleted.
  bool Delete(std::string_view agent_id) const;
  // Every readable candidate with an agent id; unreadable files are skipped
  // with a warning and left in place. Never creates the directory.
  std::vector<MarkerCandidate> ReadAll() const;

 private:
  Logger logger_;
  std::string directory_;
};

// Thread-safe.
class ResolvedCandidatesLedger {
 public:
  // Loads "<state directory>/resolved-candidates.json". An unreadable file
  // is moved aside (and logged) before the ledger starts empty.
  ResolvedCandidatesLedger(Logger logger, std::string state_directory, const Clock& clock);

  const std::string& Path() const { return path_; }
  // Records a resolution of (agent id, old epoch) unless one exists; answers
  // the stored entry. A failed write leaves the ledger as it was.
  Result<ResolvedStartupCandidate> Upsert(std::string agent_id, std::string old_epoch,
                                          std::optional<std::string> flow_run_id,
                                          std::optional<std::string> flow_role);
  // Ordered by generation.
  std::vector<ResolvedStartupCandidate> Snapshot() const;
  int64_t HighestResolutionGeneration() const;
  // Removes the entries acknowledged with their exact generation.
  Result<void> Ack(const std::vector<ResolvedCandidateAck>& acknowledgements);

 private:
  Result<void> PersistLocked(int64_t next_generation) const;
  std::vector<ResolvedStartupCandidate> SnapshotLocked() const;

  Logger logger_;
  std::string path_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, ResolvedStartupCandidate> entries_;
  int64_t next_generation_ = 1;
};

}  // namespace drav
