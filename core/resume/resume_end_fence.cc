/*
 * Settles a reported session end against the agent's ledger entry. The ledger-wide ShouldHold
 * finds the agent by session if need be and hands a lookup to the general one, which reads, judges
 * and stamps the entry in one locked update, so that no other lock holder changes it between
 * verdict and write. IsEarlierRun gives part of the verdict, and Stamp picks the mark that an end
 * which is not held leaves behind. NativeResumeId stands apart and only puts an id into the form a
 * vendor takes.
 */
#include "core/resume/resume_end_fence.h"

#include <exception>

#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "core/contracts/vendor_facts.h"
#include "core/recording/session_ids.h"

namespace drav {
namespace {

bool SameCanonical(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && EqualsIgnoreAsciiCase(*a, *b);
}


}  // namespace

// With run_epoch "B", a report from "A" is an earlier run. A report without an epoch is judged by
// launch_epoch instead, and when that is missing too the answer is true.
bool ResumeEndFence::IsEarlierRun(const ResumeLedgerEntry& entry, const std::optional<std::string>& epoch) {
  if (!entry.run_epoch) return false;
  const std::optional<std::string>& against = epoch ? epoch : entry.launch_epoch;
  return !against || *entry.run_epoch != *against;
}

ResumeEndFence::StampDecision ResumeEndFence::Stamp(const ResumeLedgerEntry& entry,
                                                    const std::optional<std::string>& session_id, bool soft) {
  if (!entry.end_committed_at) return {true, session_id, soft};
  const bool committed_soft = entry.end_committed_soft.value_or(false);
  const std::optional<std::string> committed = SessionIds::Canonical(entry.end_committed_session);
  const std::optional<std::string> given = SessionIds::Canonical(session_id);
  // An end of another session replaces the mark only if that session is the entry's own. When the
  // entry has no usable session to decide by, the new mark names no session and is soft only if
  // both ends were.
  if (committed && given && !EqualsIgnoreAsciiCase(*committed, *given)) {
    const std::optional<std::string> own = SessionIds::Canonical(entry.session_id);
    if (!own) return {true, std::nullopt, soft && committed_soft};
    if (SameCanonical(given, own)) return {true, session_id, soft};
    return {false, std::nullopt, false};
  }
  // Here the sessions match or at least one is unusable. A hard mark is kept; a soft one is
  // replaced, so a soft and then a hard end of S leave a hard mark for S. A mark without a session
  // stays without one.
  if (!committed_soft) return {false, std::nullopt, false};
  return {true, entry.end_committed_session ? session_id : std::nullopt, soft};
}

bool ResumeEndFence::ShouldHold(const std::optional<std::string>& agent_id, const std::optional<std::string>& epoch,
                                const std::optional<std::string>& session_id, const Locate& locate,
                                const Clock& clock, bool soft, std::optional<std::chrono::nanoseconds> lock_wait) {
  if (!agent_id) return false;
  try {
    const std::optional<ResumeLedgerStore> store = locate(*agent_id);
    if (!store) return false;
    bool held = false;
    // Returning none leaves the entry unwritten. held changes only if this runs, so a missing
    // entry or a lock timeout ends as not held.
    const auto decide = [&](const ResumeLedgerEntry& entry) -> std::optional<ResumeLedgerEntry> {
      held = entry.state == ResumeState::kResuming || IsEarlierRun(entry, epoch);
      if (held) return std::nullopt;
      const StampDecision decision = Stamp(entry, session_id, soft);
      if (!decision.stamp) return std::nullopt;
      ResumeLedgerEntry stamped = entry;
      stamped.end_committed_at = json::DateTimeOffset::FromSystemTime(clock.UtcNow());
      stamped.end_committed_epoch = epoch;
      stamped.end_committed_session = decision.session;
      stamped.end_committed_soft = decision.soft ? std::optional<bool>(true) : std::nullopt;
      return stamped;
    };
    Result<LockedUpdate> result = store->TryUpdateUnderLock(*agent_id, decide, lock_wait.value_or(kLockWait));
    // A failed write leaves the entry as it was: the end is then not held.
    if (!result) return false;
    return held && (*result == LockedUpdate::kUnchanged);
  } catch (const std::exception&) {
    return false;
  }
}

bool ResumeEndFence::ShouldHold(const std::optional<std::string>& agent_id, const std::optional<std::string>& epoch,
                                const std::optional<std::string>& session_id, const DaemonStore& store,
                                const Clock& clock, AtomicWriteCalls& writes) {
  std::optional<std::string> agent = agent_id;
  try {
    if (!agent) {
      if (!session_id) return false;
      agent = ResumeLedgerStore::FindAgentIdBySession(store, *session_id, clock, writes);
    }
  } catch (const std::exception&) {
    return false;
  }
  const Locate locate = [&store, &clock, &writes](const std::string& id) {
    return ResumeLedgerStore::LocateByAgentId(store, id, clock, writes);
  };
  return ShouldHold(agent, epoch, session_id, locate, clock, false, kLockWait);
}

std::optional<std::string> NativeResumeId::For(const std::optional<std::string>& vendor,
                                               const std::optional<std::string>& session_id) {
  if (!vendor || !session_id) return std::nullopt;
  const std::string_view name = TrimAscii(*vendor);
  const std::string_view id = TrimAscii(*session_id);
  if (name.empty() || id.empty()) return std::nullopt;
  const std::optional<std::string> digits = GuidDigits(id);
  const auto lower_guid = [&]() -> std::optional<std::string> {
    if (!digits) return std::nullopt;
    return HyphenatedGuid(*digits);
  };
  switch (HostedVendorTraits::OfIgnoringCase(*vendor).native_resume_id) {
    case NativeResumeIdForm::kGuid:
      return lower_guid();
    // A GUID is normalised; any other id keeps its letter case and loses only the blanks around
    // it.
    case NativeResumeIdForm::kAnyId:
      if (id.starts_with("senc1")) return std::nullopt;
      if (digits) return lower_guid();
      return std::string(id);
    case NativeResumeIdForm::kNone:
      break;
  }
  return std::nullopt;
}

}  // namespace drav
