#pragma once

// The flow participants' tombstones left behind: an entry kept because an
// earlier process of its agent may still run is deleted, with what it left,
// on a later agent heartbeat once no such process may (the agent is not in
// the table and the orphan reaper holds no process of it). One sweep at a
// time: a sweep started while another runs returns at once. Loop-only.

#include <atomic>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/logging/log.h"

namespace drav {

class AgentRunEnd;
class AgentTable;
class IResumeLedger;
class OrphanReaper;

class ParticipantTombstoneSweep {
 public:
  // Whether an earlier process of the agent may still run: it is in the
  // table, or `reaper` (none without a state directory) still holds a
  // process of it that the start-up could not settle.
  static bool IsUnresolved(const AgentTable& table, const OrphanReaper* reaper, const std::string& agent_id);

  // Every reference outlives the sweep; `reaper` as above.
  ParticipantTombstoneSweep(const AgentTable& table, IResumeLedger& entries, const OrphanReaper* reaper,
                            AgentRunEnd& run_end, Logger logger);
  ParticipantTombstoneSweep(const ParticipantTombstoneSweep&) = delete;
  ParticipantTombstoneSweep& operator=(const ParticipantTombstoneSweep&) = delete;

  // Deletes every tombstone whose agent is not unresolved; a failure is
  // logged.
  boost::asio::awaitable<void> SweepParticipantTombstonesAsync();

 private:
  const AgentTable& table_;
  IResumeLedger& entries_;
  const OrphanReaper* reaper_;
  AgentRunEnd& run_end_;
  Logger logger_;
  std::atomic<bool> sweeping_{false};
};

}  // namespace drav
