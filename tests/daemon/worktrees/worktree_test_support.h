#pragma once

// A real worktree manager over the real git runner, for tests of the parts
// that are given one.

#include "core/async/clock.h"
#include "core/git/git_runner.h"
#include "core/process/process_runner.h"
#include "daemon/config/daemon_config.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav::testing_support {

struct RealWorktreeManager {
  explicit RealWorktreeManager(const Clock& clock = SystemClock()) : git(runner, clock) {}

  ProcessRunner runner;
  GitRunner git;
  DaemonConfig config;
  NoSnapshotBarrier barrier;
  WorktreeManager manager{config, Logger("drav.Worktrees.WorktreeManager"), barrier, git};
};

}  // namespace drav::testing_support
