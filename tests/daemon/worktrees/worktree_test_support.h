#pragma once

// A real worktree manager over the real git runner, for tests of the parts
// that are given one.

#include <string>
#include <utility>

#include "core/async/clock.h"
#include "core/git/git_runner.h"
#include "core/process/process_runner.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/null_parts.h"
#include "daemon/worktrees/worktree_manager.h"
#include "daemon/worktrees/worktree_repo_list.h"
#include "tests/support/runtime_test_files.h"

namespace drav::testing_support {

struct RealWorktreeManager {
  // `git_program` stands in for git (a wrapper script in some tests).
  explicit RealWorktreeManager(const Clock& clock = SystemClock(), std::string git_program = "git")
      : git(runner, clock, std::move(git_program)) {}

  ProcessRunner runner;
  GitRunner git;
  DaemonConfig config;
  NoSnapshotBarrier barrier;
  TempDir state;
  WorktreeRepoList repos{state.path(), SystemClock(), Logger("drav.Worktrees.WorktreeRepoList")};
  WorktreeManager manager{config, Logger("drav.Worktrees.WorktreeManager"), barrier, git, repos};
};

}  // namespace drav::testing_support
