#pragma once

// The flow participants' part of a boot resume. Participants come back
// only from the previous daemon's shutdown and within a short window: the
// start-up sort puts the eligible ones first in the resume order and keeps
// the others with their reason; a participant that will not come back has
// its held input dropped, the server told (unless it was private), and its
// entry deleted with what it left, or kept as a tombstone while an earlier
// process of it may still run (the agent heartbeat sweeps it once that
// process is settled: ParticipantTombstoneSweep). Once the recovery window
// from the ledger's load has passed, every participant still being resumed
// is given up. Loop-only, except Sort (start-up file work, off the loop).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/logging/log.h"
#include "core/resume/resume_ledger.h"

namespace drav {

class AgentRunEnd;
class AgentSteering;
class AgentTable;
class DaemonStatusNotifier;
class AgentResumeLedger;
class OrphanReaper;
class ResumeReports;

// An entry of an agent this daemon run started.
bool WrittenByThisRun(const ResumeLedgerEntry& entry, const AgentResumeLedger& entries);

struct ParticipantRecoverySettings {
  bool auto_resume = true;
  // The instance id of the daemon that ran before this one, when known.
  std::optional<std::string> prior_instance_id;
};

class ParticipantRecovery {
 public:
  // After this long from the ledger's load no participant is waited for any
  // more.
  static constexpr std::chrono::seconds kRecoveryDeadline{90};
  static constexpr std::string_view kTombstonePrefix = "tombstone:";
  static constexpr LogMessage kLogParticipantNotResumed{
      13184, LogLevel::kWarning, "LogParticipantNotResumed",
      "Resume: flow participant {AgentId} was not resumed: {Reason}"};
  static constexpr LogMessage kLogHeldInputDeliveryFailed{
      158774662, LogLevel::kWarning, "LogHeldInputDeliveryFailed",
      "Delivering a held round to agent {AgentId} failed; the server resends it"};

  // Every reference outlives the recovery. `table` holds the hosted
  // agents; held input goes to them through `steering`, a participant that
  // will not come back ends through `run_end`, and `notifier` is pulsed when
  // the participants change. `reaper` holds the earlier processes the
  // start-up could not settle.
  ParticipantRecovery(AgentTable& table, AgentSteering& steering, AgentRunEnd& run_end, DaemonStatusNotifier& notifier,
                      AgentResumeLedger& entries, const ResumeLedger& ledger, const OrphanReaper& reaper,
                      ResumeReports& reports, const Clock& clock, ParticipantRecoverySettings settings, Logger logger);

  // Sorts the participants store, the ledger having been loaded at
  // `loaded`: the eligible participants go to the front of `to_resume`;
  // false when the store could not be read.
  bool Sort(Clock::SteadyTime loaded, std::vector<ResumeLedgerEntry>& to_resume);
  // The participants the sort will not resume, with their reasons.
  const std::vector<std::pair<ResumeLedgerEntry, std::string>>& NotResumed() const { return not_resumed_; }

  // A participant that will not come back.
  boost::asio::awaitable<void> FailAsync(const ResumeLedgerEntry& entry, const std::string& reason,
                                         std::optional<int32_t> exit_code);
  // What the server sent while the agent was away: delivered in order (a
  // failed delivery is forgotten, so the server's resend is taken as new),
  // or reported dropped.
  boost::asio::awaitable<void> ReleaseHeldInputAsync(const std::string& agent_id);
  boost::asio::awaitable<void> DropHeldInputAsync(const std::string& agent_id);

  // Waits out the recovery window, then gives up on every participant
  // still being resumed; a failure is logged.
  boost::asio::awaitable<void> ObserveDeadlineAsync(CancelToken token);

  std::vector<std::string> PendingIds() const;
  // The participants store's entry of `agent_id`; none when it is no
  // participant's.
  std::optional<ResumeLedgerEntry> Entry(const std::string& agent_id) const;

 private:
  boost::asio::awaitable<void> EnforceDeadlineAsync(CancelToken token);
  // Whether an earlier process of the agent may still run.
  bool IsUnresolved(const std::string& agent_id) const;
  boost::asio::awaitable<void> RemoveDiscardedResourcesAsync(const ResumeLedgerEntry& entry);

  AgentTable& table_;
  AgentSteering& steering_;
  AgentRunEnd& run_end_;
  DaemonStatusNotifier& notifier_;
  AgentResumeLedger& entries_;
  const ResumeLedger& ledger_;
  const OrphanReaper& reaper_;
  ResumeReports& reports_;
  const Clock& clock_;
  ParticipantRecoverySettings settings_;
  Logger logger_;
  std::vector<std::pair<ResumeLedgerEntry, std::string>> not_resumed_;
  std::optional<Clock::SteadyTime> loaded_;
};

}  // namespace drav
