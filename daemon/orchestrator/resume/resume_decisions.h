#pragma once

// The rules of the resume run that depend on nothing but their inputs: how
// the ledger's entries are sorted at start, which flow participants may
// still come back, which failures still allow a continuation, and the texts
// of outcomes and failures.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/resume/resume_ledger_entry.h"
#include "daemon/hub/hub_reports.h"

namespace drav {

enum class ResumeOutcome { kResumed = 0, kContinued = 1, kInterrupted = 2, kStopped = 3 };

// The reason, with " (exit code N)" when an exit code is given.
std::string LastErrorOf(std::string_view reason, std::optional<int32_t> exit_code);
// The log line's outcome text; the last error is read for kInterrupted.
std::string DescribeResume(ResumeOutcome outcome, std::optional<std::string_view> last_error);
// A native failure whose reason leaves no work a new agent could continue.
bool ForbidsContinuation(std::string_view reason);

// What follows when an entry's agent did not come back in its own session
// (or could not be asked to) for `reason`: a flow participant is failed (its
// round belongs to its flow); any other entry, wherever it worked (a
// session resumed in place too), is continued by a new agent in the same
// directory unless the reason forbids it, and is otherwise interrupted.
enum class AfterNativeFailure { kFailParticipant, kContinue, kInterrupt };
AfterNativeFailure AfterNativeFailureOf(const ResumeLedgerEntry& entry, std::string_view reason);
// Whether an interrupted entry's failure is reported to the server (the
// registration and run-end refusals came from it, and a process that could
// not be stopped still runs).
bool ReportsResumeFailure(std::string_view reason);

// What the server's answer to a source resume lease means for the resume:
// a failure reason, the lease's token, or neither (go on without a lease).
struct SourceLeaseVerdict {
  std::optional<std::string> failure;
  std::optional<std::string> token;
  bool operator==(const SourceLeaseVerdict&) const = default;
};
SourceLeaseVerdict SourceLeaseVerdictOf(const HandoffBeginResult& answer);

// The latest instant the previous daemon was known alive for the entry.
std::chrono::system_clock::time_point LastAlive(const ResumeLedgerEntry& entry,
                                                std::optional<std::chrono::system_clock::time_point> last_heartbeat);

// What the start-up does with one entry of the main ledger.
struct LedgerSortFacts {
  std::chrono::system_clock::time_point now;
  std::optional<std::chrono::system_clock::time_point> last_heartbeat;
  bool auto_resume = true;
  // 0: no bound.
  std::chrono::seconds max_age{86400};
  // The entry's agent still has an earlier process the reaper could not
  // settle.
  bool predecessor_unresolved = false;
  bool worktree_exists = true;
  // This daemon run wrote the entry: its agent is live here (the control
  // socket takes spawns before the ledger is sorted).
  bool written_by_this_run = false;
};

inline constexpr std::chrono::hours kInterruptedEntryLifetime{24 * 30};

struct LedgerSortAction {
  enum class Kind { kDelete, kWait, kBlock, kResume };
  Kind kind = Kind::kWait;
  std::string reason;  // with kBlock
  bool operator==(const LedgerSortAction&) const = default;
};
LedgerSortAction SortEntry(const ResumeLedgerEntry& entry, const LedgerSortFacts& facts);

// Why a flow participant's entry will not be resumed; none: it may.
inline constexpr std::chrono::seconds kParticipantStaleAfter{900};
std::optional<std::string> ParticipantIneligibility(const ResumeLedgerEntry& entry,
                                                    std::optional<std::string_view> prior_instance_id,
                                                    std::chrono::system_clock::time_point now, bool auto_resume,
                                                    bool worktree_exists);
// Whether `path` names a directory (an empty path none).
bool DirectoryExists(const std::string& path);
// Whether the entry is this daemon's (short id `daemon_id`): only then is it
// resumed, interrupted or deleted at start. Every write names its daemon, so
// an entry naming none predates that and counts as this ledger's own.
bool OwnEntry(const ResumeLedgerEntry& entry, std::string_view daemon_id);
// A participant entry that stays only to say its earlier process may live.
bool IsTombstone(const ResumeLedgerEntry& entry);

}  // namespace drav
