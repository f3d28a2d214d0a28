/*
 * Loads both ledgers into two sets, agent ids and working directories, which later readers copy
 * out under the mutex. The entry checks and deletion go straight to the main ledger's files and do
 * not depend on a load.
 */
#include "core/resume/resume_ledger.h"

#include <sys/stat.h>

#include <utility>

namespace drav {

ResumeLedger::ResumeLedger(ResumeLedgerStore main, ResumeLedgerStore participants, Logger logger)
    : main_(std::move(main)), participants_(std::move(participants)), logger_(std::move(logger)) {}

bool ResumeLedger::LoadResumeLedger() {
  Result<std::vector<ResumeLedgerEntry>> main = main_.ReadAll();
  if (!main) {
    logger_.Log(kLogUnreadable, main.error().message);
    return false;
  }
  Result<std::vector<ResumeLedgerEntry>> participants = participants_.ReadAll();
  if (!participants) {
    logger_.Log(kLogParticipantsUnreadable, participants.error().message);
    return false;
  }
  // Filled as locals first, so a failed read returns before the shared sets are touched and the
  // file reads happen outside the mutex.
  std::set<std::string> agent_ids;
  std::set<std::string> directories;
  for (const std::vector<ResumeLedgerEntry>* ledger : {&*main, &*participants}) {
    for (const ResumeLedgerEntry& entry : *ledger) {
      agent_ids.insert(entry.agent_id);
      if (entry.launch && !entry.launch->worktree_path.empty()) directories.insert(entry.launch->worktree_path);
    }
  }
  {
    std::lock_guard lock(mutex_);
    agent_ids_ = std::move(agent_ids);
    kept_directories_ = std::move(directories);
  }
  logger_.Log(kLogLoaded, main->size(), participants->size());
  return true;
}

std::optional<std::set<std::string>> ResumeLedger::LedgerAgentIds() const {
  std::lock_guard lock(mutex_);
  return agent_ids_;
}

std::optional<std::set<std::string>> ResumeLedger::KeptDirectories() const {
  std::lock_guard lock(mutex_);
  return kept_directories_;
}

// Tests only that something is at the path: an entry that no longer reads still counts, as does a
// dangling link.
bool ResumeLedger::HasResumeEntry(const std::string& agent_id) const {
  struct stat status {};
  return ::lstat(main_.EntryPath(agent_id).c_str(), &status) == 0;
}

Result<bool> ResumeLedger::DeleteResumeEntry(const std::string& agent_id) const {
  return main_.Delete(agent_id);
}

}  // namespace drav
