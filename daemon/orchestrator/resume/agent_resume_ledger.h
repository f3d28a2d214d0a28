#pragma once

// The orchestrator's side of the resume ledger: when an agent's entry is
// written, rewritten, marked for resume and deleted. Files, records and
// locks are the store's (ResumeLedgerStore); what each write puts in is
// ResumeEntryContent's; this class decides the moments.
//
// Writes never throw and never bring an ended agent back: each one checks,
// under the ledger lock, that the agent's clean-up has not started, and the
// clean-up's delete takes the same lock. Store calls block (the entry lock
// waits up to 1 s), so the awaitable calls run them on the shared pool; the
// agent's facts are read on the loop first.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/thread_pool.h"
#include "core/logging/log.h"
#include "core/resume/resume_ledger.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/resume/held_input.h"
#include "daemon/orchestrator/resume/resume_entry_content.h"

namespace drav {

class AgentResumeLedger final : public IResumeLedger {
 public:
  static constexpr std::chrono::seconds kWriteLockWait{1};

  static constexpr LogMessage kLogLedgerFailed{13130, LogLevel::kWarning, "LogResumeLedgerFailed",
                                               "Resume ledger: failed {Step} the entry for agent {AgentId}"};
  static constexpr LogMessage kLogNotMarkedResuming{
      13131, LogLevel::kWarning, "LogNotMarkedResuming",
      "Resume: agent {AgentId} was not marked for resume ({Result}); the shutdown ends it"};
  static constexpr LogMessage kLogKeptInterrupted{
      854072277, LogLevel::kWarning, "LogKeptInterrupted",
      "Resume: agent {AgentId} has a session end committed, so it will not resume on its own; kept interrupted "
      "with its worktree for `drav agent resume`"};
  static constexpr LogMessage kLogRingFailed{13133, LogLevel::kWarning, "LogResumeRingFailed",
                                             "Resume ledger: failed writing the terminal ring for agent {AgentId}"};

  AgentResumeLedger(std::shared_ptr<const ResumeLedger> ledger, const Clock& clock, LedgerWriter writer,
                    Logger logger);
  // Waits for the writers PersistWaitingSoon started, which use this ledger.
  ~AgentResumeLedger() override;

  const LedgerWriter& Writer() const { return writer_; }

  // Flow participants' entries live in the participants store: an id is
  // taken there once its participant entry was read or written, until the
  // entry is deleted.
  void AddParticipant(const std::string& agent_id);
  bool IsParticipant(const std::string& agent_id) const;
  // A participant being resumed whose agent is not back yet has its input
  // held; the resume ends the wait once the agent is published.
  void AwaitParticipant(const std::string& agent_id);
  void StopAwaiting(const std::string& agent_id);
  HeldInput& Held() { return held_; }

  // The resuming set: the entries being resumed, by agent id; an id that
  // left it was withdrawn. And their running attempts, one per id. An
  // attempt is withdrawn when a stop, the recovery deadline or a shutdown
  // that ends the agents gives up on its entry: whatever it still starts is
  // not published. A discarded attempt's entry is gone, and the attempt's
  // end removes what the entry's agent left.
  // False when the id is being resumed already (one attempt per entry).
  bool BeginResuming(const ResumeLedgerEntry& entry);
  // The entry the id was being resumed from, which leaves the set.
  std::optional<ResumeLedgerEntry> StopResuming(const std::string& agent_id);
  bool IsResuming(const std::string& agent_id) const override;
  std::map<std::string, ResumeLedgerEntry> Resuming() const;
  std::vector<ResumingAgentClaim> ResumingClaims() const override;
  // The serial of the attempt now recorded for the id; none when the id
  // left the resuming set (it was withdrawn while it waited).
  std::optional<uint64_t> StartAttempt(const std::string& agent_id, CancelSource cancel);
  struct EndedAttempt {
    bool withdrawn = false;
    bool discard = false;
  };
  // The id leaves the resuming set and the attempt of that serial is
  // forgotten (a later one of the id stays).
  EndedAttempt EndAttempt(const std::string& agent_id, uint64_t serial);
  // The id leaves the resuming set; its running attempt gets its withdrawn
  // flag (and its discard flag when asked), and its cancellation is
  // answered for the caller to cancel once nothing is held any more (none
  // when no attempt runs). `left` is given the entry the id was resumed
  // from.
  std::optional<CancelSource> WithdrawAttempt(const std::string& agent_id, bool discard,
                                              std::optional<ResumeLedgerEntry>* left = nullptr);
  bool IsWithdrawn(const std::string& attempt_of) const override;
  boost::asio::awaitable<std::optional<ResumeLedgerEntry>> TryReadLedgerAsync(std::string agent_id) override;
  // An unreadable stored entry is deleted all the same.
  boost::asio::awaitable<LedgerDiscard> DiscardResumeEntryAsync(std::string agent_id) override;
  // Each tombstone read is taken as a participant's, so that its deletion
  // finds it in the participants store. Unreadable entries are left alone.
  boost::asio::awaitable<Result<std::vector<ResumeLedgerEntry>>> ReadTombstonesAsync() override;

  // IResumeLedger.
  ResumeHold TryHoldInput(const SendInputCommand& command) override;
  void UpdateSession(AgentInstance& agent) override;
  // The first of a burst of changes starts one writer on the pool; it
  // writes again while changes arrived during its write.
  void PersistWaitingSoon(const std::shared_ptr<AgentInstance>& agent) override;
  // The writer itself (blocking): runs until no change is left unwritten.
  void PersistWaiting(const std::shared_ptr<AgentInstance>& agent);
  boost::asio::awaitable<void> WriteLedgerAsync(std::shared_ptr<AgentInstance> agent, std::string origin) override;
  boost::asio::awaitable<bool> TryMarkResumingAsync(std::shared_ptr<AgentInstance> agent) override;
  boost::asio::awaitable<void> TryWriteRingAsync(std::string agent_id, std::string bytes) override;
  void DeleteLedger(const std::string& agent_id) override;
  // Also withdraws every running attempt and deletes the participants'
  // entries but tombstones.
  boost::asio::awaitable<void> WithdrawForEndedAgentsAsync(std::vector<std::string> live) override;

  // A resumed agent that stays up: its entry becomes the running entry of
  // the live agent, built from the entry it was resumed from (end-commit
  // fields cleared).
  boost::asio::awaitable<void> WriteResumedLedgerAsync(std::shared_ptr<AgentInstance> agent,
                                                       ResumeLedgerEntry entry) override;
  // Replaces the stored entry with `entry` (a failed attempt's count and
  // error), keeping its end-commit fields. Blocking: off the loop.
  void ReplaceLedger(const ResumeLedgerEntry& entry);

 private:
  // Runs `build` under the entry's lock and writes its answer; keeps the
  // stored end-commit fields unless `replace`. Logs and swallows failures.
  // Call with ledger_lock_ held.
  void TryWriteLedgerLocked(const std::string& agent_id,
                            const std::function<ResumeLedgerEntry(const std::optional<ResumeLedgerEntry>&)>& build,
                            bool replace);

  std::shared_ptr<const ResumeLedger> ledger_;
  const Clock& clock_;
  LedgerWriter writer_;
  Logger logger_;
  // The agent's stored entry, none when absent or unreadable. Blocking.
  std::optional<ResumeLedgerEntry> ReadStored(const std::string& agent_id) const;
  const ResumeLedgerStore& StoreFor(const std::string& agent_id) const;

  struct Attempt {
    uint64_t serial = 0;
    CancelSource cancel;
    bool withdrawn = false;
    bool discard = false;
  };

  std::mutex ledger_lock_;
  // The writers PersistWaitingSoon started on the pool, finished ones
  // dropped as new ones start.
  std::mutex writers_mutex_;
  std::vector<std::shared_ptr<async_detail::PoolTaskDone>> writers_;
  // Taken after ledger_lock_ when both are held.
  mutable std::mutex resuming_mutex_;
  std::map<std::string, ResumeLedgerEntry> resuming_;
  std::map<std::string, Attempt> attempts_;
  uint64_t next_attempt_ = 0;
  mutable std::mutex participants_mutex_;
  std::set<std::string> participants_;
  std::set<std::string> awaited_;
  HeldInput held_;
};

}  // namespace drav
