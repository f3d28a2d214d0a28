#include "daemon/orchestrator/resume/participant_tombstone_sweep.h"

#include <exception>
#include <utility>
#include <vector>

#include "core/async/thread_pool.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_log.h"
#include "daemon/orchestrator/stop/agent_run_end.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr char kSweepStep[] = "sweeping participant tombstones";

}  // namespace

bool ParticipantTombstoneSweep::IsUnresolved(const AgentTable& table, const OrphanReaper* reaper,
                                             const std::string& agent_id) {
  if (table.Find(agent_id)) return true;
  if (!reaper) return false;
  for (const UnresolvedStartupCandidate& candidate : reaper->BlockedCandidates()) {
    if (candidate.agent_id == agent_id) return true;
  }
  return false;
}

ParticipantTombstoneSweep::ParticipantTombstoneSweep(const AgentTable& table, IResumeLedger& entries,
                                                     const OrphanReaper* reaper, AgentRunEnd& run_end, Logger logger)
    : table_(table), entries_(entries), reaper_(reaper), run_end_(run_end), logger_(std::move(logger)) {}

asio::awaitable<void> ParticipantTombstoneSweep::SweepParticipantTombstonesAsync() {
  if (sweeping_.exchange(true)) co_return;
  try {
    Result<std::vector<ResumeLedgerEntry>> tombstones = co_await entries_.ReadTombstonesAsync();
    if (!tombstones) {
      logger_.Log(orchestrator_log::kLogCleanupStepFailed, kSweepStep, "*");
    } else {
      for (const ResumeLedgerEntry& entry : *tombstones) {
        if (IsUnresolved(table_, reaper_, entry.agent_id)) continue;
        co_await RunOnPool([this, &entry] { entries_.DeleteLedger(entry.agent_id); });
        co_await run_end_.RemoveDiscardedResourcesAsync(entry);
      }
    }
  } catch (const std::exception&) {
    logger_.Log(orchestrator_log::kLogCleanupStepFailed, kSweepStep, "*");
  }
  sweeping_.store(false);
}

}  // namespace drav
