#include "daemon/orchestrator/resume/resume_decisions.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

namespace drav {

namespace {

std::chrono::system_clock::time_point TimeOf(const json::DateTimeOffset& at) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(at.ToUnixNanos())));
}

// How long before `now` the moment `then` was; saturates instead of
// overflowing for a time stamp at the edge of the range (an entry written
// with the smallest time there is counts as older than any bound).
std::chrono::system_clock::duration AgeAt(std::chrono::system_clock::time_point now,
                                         std::chrono::system_clock::time_point then) {
  using Duration = std::chrono::system_clock::duration;
  Duration::rep age = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), then.time_since_epoch().count(), &age)) {
    return then > now ? Duration::min() : Duration::max();
  }
  return Duration(age);
}

}  // namespace

bool DirectoryExists(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error);
}

std::string LastErrorOf(std::string_view reason, std::optional<int32_t> exit_code) {
  std::string text(reason);
  if (exit_code) text += " (exit code " + std::to_string(*exit_code) + ")";
  return text;
}

std::string DescribeResume(ResumeOutcome outcome, std::optional<std::string_view> last_error) {
  switch (outcome) {
    case ResumeOutcome::kResumed:
      return "resumed its own session";
    case ResumeOutcome::kContinued:
      return "continued its work as a new agent";
    case ResumeOutcome::kInterrupted:
      if (!last_error || last_error->empty()) return "was not resumed";
      return "was not resumed (" + std::string(*last_error) + ")";
    case ResumeOutcome::kStopped:
      return "was stopped before it came back";
  }
  return "was not resumed";
}

bool ForbidsContinuation(std::string_view reason) {
  if (reason.starts_with("account_unavailable") || reason.starts_with("source_lease_refused")) return true;
  static constexpr std::array<std::string_view, 7> kFinal = {
      "run_ended",          "source_reserved",          "runtime_unstopped",           "source_lease_lost",
      "resume_store_changed", "source_lease_unreachable", "resume_directory_not_allowed"};
  return std::find(kFinal.begin(), kFinal.end(), reason) != kFinal.end();
}

AfterNativeFailure AfterNativeFailureOf(const ResumeLedgerEntry& entry, std::string_view reason) {
  if (entry.participant) return AfterNativeFailure::kFailParticipant;
  return ForbidsContinuation(reason) ? AfterNativeFailure::kInterrupt : AfterNativeFailure::kContinue;
}

SourceLeaseVerdict SourceLeaseVerdictOf(const HandoffBeginResult& answer) {
  switch (answer.kind) {
    case HandoffBeginResult::Kind::kUnreachable:
      return {.failure = std::string("source_lease_unreachable")};
    case HandoffBeginResult::Kind::kUnsupported:
      return {};
    case HandoffBeginResult::Kind::kAnswered:
      break;
  }
  if (!answer.admission) return {};
  const HandoffTakeoverAdmission& admission = *answer.admission;
  if (admission.refusal == std::optional<std::string>("source_reserved")) {
    return {.failure = std::string("source_reserved")};
  }
  if (admission.token && !admission.token->empty()) return {.token = *admission.token};
  return {.failure = "source_lease_refused: " + admission.refusal.value_or("")};
}

bool ReportsResumeFailure(std::string_view reason) {
  return reason != "registration_refused" && reason != "run_ended" && reason != "runtime_unstopped";
}

std::chrono::system_clock::time_point LastAlive(const ResumeLedgerEntry& entry,
                                                std::optional<std::chrono::system_clock::time_point> last_heartbeat) {
  std::chrono::system_clock::time_point latest = TimeOf(entry.updated_at);
  if (entry.resuming_at) latest = std::max(latest, TimeOf(*entry.resuming_at));
  if (last_heartbeat) latest = std::max(latest, *last_heartbeat);
  return latest;
}

LedgerSortAction SortEntry(const ResumeLedgerEntry& entry, const LedgerSortFacts& facts) {
  using Kind = LedgerSortAction::Kind;
  // A newer daemon's entry is never changed, whatever its age.
  if (entry.schema_version > ResumeLedgerEntry::kSchemaVersion) return {Kind::kWait, ""};
  // A live agent's entry is left alone.
  if (facts.written_by_this_run) return {Kind::kWait, ""};
  if (entry.state == ResumeState::kInterrupted) {
    if (AgeAt(facts.now, TimeOf(entry.updated_at)) > kInterruptedEntryLifetime) return {Kind::kDelete, ""};
    return {Kind::kWait, ""};
  }
  if (!facts.auto_resume) return {Kind::kBlock, "auto_resume_off"};
  if (facts.max_age.count() > 0 && AgeAt(facts.now, LastAlive(entry, facts.last_heartbeat)) > facts.max_age) {
    return {Kind::kBlock, "too_old"};
  }
  if (facts.predecessor_unresolved) return {Kind::kBlock, "predecessor_process_unresolved"};
  if (!facts.worktree_exists) return {Kind::kBlock, "worktree_missing"};
  return {Kind::kResume, ""};
}

std::optional<std::string> ParticipantIneligibility(const ResumeLedgerEntry& entry,
                                                    std::optional<std::string_view> prior_instance_id,
                                                    std::chrono::system_clock::time_point now, bool auto_resume,
                                                    bool worktree_exists) {
  if (!auto_resume) return "auto_resume_off";
  if (entry.state != ResumeState::kResuming || !entry.resuming_at) return "not_planned";
  if (AgeAt(now, TimeOf(*entry.resuming_at)) > kParticipantStaleAfter) return "stale";
  if (!prior_instance_id || !entry.predecessor_instance_id || *entry.predecessor_instance_id != *prior_instance_id) {
    return "not_predecessor";
  }
  if (!worktree_exists) return "worktree_missing";
  if (!entry.vendor_session) return "session_missing";
  return std::nullopt;
}

bool OwnEntry(const ResumeLedgerEntry& entry, std::string_view daemon_id) {
  return !entry.daemon_id || *entry.daemon_id == daemon_id;
}

bool IsTombstone(const ResumeLedgerEntry& entry) {
  return entry.state == ResumeState::kInterrupted && entry.last_error && entry.last_error->starts_with("tombstone:");
}

}  // namespace drav
