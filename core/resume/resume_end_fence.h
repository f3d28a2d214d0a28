#pragma once

// Whether a session end that a vendor's hook reported for a hosted agent is
// held back for now, or may be acted on, in which case it is first
// committed into the agent's resume entry (under the entry's lock) for the
// orchestrator to see before it resumes the agent. An end is held while the
// entry is being resumed and when it comes from an earlier daemon run than
// the one hosting the agent now.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "core/resume/resume_ledger_store.h"
#include "core/store/daemon_store.h"

namespace drav {

struct ResumeEndFence {
  static constexpr std::chrono::seconds kLockWait{1};

  struct StampDecision {
    bool stamp = false;
    std::optional<std::string> session;
    bool soft = false;
    bool operator==(const StampDecision&) const = default;
  };

  using Locate = std::function<std::optional<ResumeLedgerStore>(const std::string& agent_id)>;

  // Never fails: a missing or unreadable entry, a lock that stays busy or any
  // other failure means "not held", with nothing written.
  static bool ShouldHold(const std::optional<std::string>& agent_id, const std::optional<std::string>& epoch,
                         const std::optional<std::string>& session_id, const Locate& locate, const Clock& clock,
                         bool soft = false, std::optional<std::chrono::nanoseconds> lock_wait = std::nullopt);
  // The session-end sweep's form: the agent is found by the session when
  // not given, and its entry in any daemon's ledger.
  static bool ShouldHold(const std::optional<std::string>& agent_id, const std::optional<std::string>& epoch,
                         const std::optional<std::string>& session_id, const DaemonStore& store, const Clock& clock,
                         AtomicWriteCalls& writes);

  // Sessions are compared canonically; a recorded session is always the
  // given text.
  static StampDecision Stamp(const ResumeLedgerEntry& entry, const std::optional<std::string>& session_id, bool soft);
  static bool IsEarlierRun(const ResumeLedgerEntry& entry, const std::optional<std::string>& epoch);
};

// The id a vendor's own program accepts to resume a session, or none when
// the vendor cannot be resumed that way. Claude Code and Codex need a GUID
// (answered 8-4-4-4-12 in lower case); Cursor, Copilot and OpenCode take any
// id but an encrypted "senc1" one.
struct NativeResumeId {
  static std::optional<std::string> For(const std::optional<std::string>& vendor,
                                        const std::optional<std::string>& session_id);
};

}  // namespace drav
