#pragma once

// What a resume-ledger entry holds at each write: the running entry of a
// published agent, the entry of a resumed agent that stays up, the round
// state of a flow participant, what a rewrite keeps of the entry it
// replaces, and the shutdown's mark for resume. Pure functions of the
// agent's facts, the stored entry and the writer; the moments of the writes
// are AgentResumeLedger's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/contracts/launch_command_records.h"
#include "core/resume/resume_ledger.h"

namespace drav {

class AgentInstance;

// Who writes the entries: the short daemon id, this run's instance id and
// epoch.
struct LedgerWriter {
  std::string daemon_id;
  std::string instance_id;
  std::string run_epoch;
};

class ResumeEntryContent {
 public:
  // The last error of an entry kept interrupted because its session's end
  // is committed.
  static constexpr std::string_view kSessionEndCommitted = "session_end_committed";

  // The entry of a resumed agent that stays up: the entry it was resumed
  // from, as the live agent's running entry (end-commit fields cleared).
  static ResumeLedgerEntry ResumedEntry(const AgentInstance& agent, ResumeLedgerEntry entry, const LedgerWriter& writer,
                                        std::chrono::system_clock::time_point now);

  // The running entry of a published agent, built from its facts and the
  // entry it replaces (none: a first write). End-commit fields are the
  // write primitive's to keep.
  static ResumeLedgerEntry BuildLedgerEntry(const AgentInstance& agent, std::string_view origin,
                                            const std::optional<ResumeLedgerEntry>& earlier, const LedgerWriter& writer,
                                            std::chrono::system_clock::time_point now);
  // The round state a participant's entry keeps: what its launch asked for
  // (the certification without the connection and version it was checked
  // against), else what the earlier state kept; its clock and last round
  // are the earlier state's.
  static ParticipantResume ParticipantOf(LaunchKind kind, const LaunchAgentCommand& command,
                                         const std::optional<ParticipantResume>& earlier);
  // What a rewrite keeps of the entry it replaces: its creation, its
  // launch's epoch, and the consent and permission mode it was started with.
  static ResumeLedgerEntry WithEarlier(ResumeLedgerEntry entry, const ResumeLedgerEntry& earlier);
  // The shutdown's mark of a stored entry: none leaves it unchanged.
  struct MarkFacts {
    std::optional<std::string> session_id;
    std::optional<std::string> vendor_session;
    std::optional<std::string> resolved_title;
    bool nothing_in_flight = false;
    // When the agent's last turn started (ticks, 0: none).
    int64_t last_turn_started_utc_ticks = 0;
    // A participant's clock: its sequence number and age.
    uint64_t activity_seq = 0;
    uint64_t age_ms = 0;
    std::chrono::system_clock::time_point now;
  };
  // Forgets the entry's committed session end (a resumed agent, or one whose
  // turn outlived a soft end).
  static void ClearEndCommit(ResumeLedgerEntry& entry);
  // Whether the entry's committed end is that of `session_id` (or cannot
  // be told apart from it).
  static bool EndCommittedForSession(const ResumeLedgerEntry& entry, const std::optional<std::string>& session_id);
  static std::optional<ResumeLedgerEntry> MarkedForResume(const ResumeLedgerEntry& stored, const MarkFacts& facts,
                                                          const LedgerWriter& writer);
};

}  // namespace drav
