/*
 * Wires the manager's parts together and brackets launcher writes with a stamp before and a
 * baseline after.
 */
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

// Members initialise in declaration order: hardening_ copies the logger before identity_ moves it
// away, and identity_ exists before handoff_starts_ receives it.
WorktreeManager::WorktreeManager(const DaemonConfig& config, Logger logger, ISnapshotBarrier& barrier, GitRunner& git,
                                 WorktreeRepoList& repos)
    : config_(config),
      logger_(logger),
      barrier_(barrier),
      git_(git),
      contents_(git),
      hardening_(git, logger),
      repos_(repos),
      identity_(git, std::move(logger)),
      handoff_starts_(git_, identity_),
      review_contexts_(git_) {}

StampMap WorktreeManager::StampDaemonPaths(const std::string& checkout) const {
  return DaemonWrittenFiles::StampDaemonPaths(checkout);
}

void WorktreeManager::RecordDaemonBaseline(const std::string& checkout, const StampMap& before) {
  // A failure is only logged, so the caller carries on.
  if (Result<void> recorded = DaemonWrittenFiles::RecordDaemonBaseline(checkout, before); !recorded) {
    logger_.Log(kLogBaselineNotRecorded, checkout, recorded.error().message);
  }
}

}  // namespace drav
