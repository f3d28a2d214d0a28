#pragma once

// The daemon's two resume ledgers (main and participants) as one service:
// the start-up load, and what the sweeps that run after it may spare. Until
// a load succeeded nothing is known of the ledger, so a sweep that needs the
// ledger's agents or directories gets none and must not run.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/logging/log.h"
#include "core/resume/resume_ledger_store.h"

namespace drav {

class ResumeLedger {
 public:
  static constexpr LogMessage kLogLoaded{3101, LogLevel::kInformation, "ResumeLedgerLoaded",
                                         "Resume ledger: loaded {Count} entries ({Participants} participants)"};
  static constexpr LogMessage kLogUnreadable{3102, LogLevel::kWarning, "ResumeLedgerUnreadable",
                                             "Resume ledger: the ledger could not be read; nothing resumes ({Reason})"};
  static constexpr LogMessage kLogParticipantsUnreadable{
      3103, LogLevel::kWarning, "ResumeParticipantsUnreadable",
      "Resume ledger: the participants ledger could not be read ({Reason})"};

  ResumeLedger(ResumeLedgerStore main, ResumeLedgerStore participants, Logger logger);

  const ResumeLedgerStore& Main() const { return main_; }
  const ResumeLedgerStore& Participants() const { return participants_; }

  // Reads both ledgers (unreadable entries are set aside); false when
  // either could not be read. Blocking file reads: call it off the loop.
  bool LoadResumeLedger();

  // After a successful load: the agent ids of both ledgers, and the
  // directories their agents work in (which a sweep must keep). None before
  // a load or after a failed one.
  std::optional<std::set<std::string>> LedgerAgentIds() const;
  std::optional<std::set<std::string>> KeptDirectories() const;

  // The agent's entry in the main ledger; removing it and its ring.
  bool HasResumeEntry(const std::string& agent_id) const;
  Result<bool> DeleteResumeEntry(const std::string& agent_id) const;

 private:
  ResumeLedgerStore main_;
  ResumeLedgerStore participants_;
  Logger logger_;
  mutable std::mutex mutex_;
  std::optional<std::set<std::string>> agent_ids_;
  std::optional<std::set<std::string>> kept_directories_;
};

}  // namespace drav
