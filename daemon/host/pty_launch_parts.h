#pragma once

// The daemon's choice of a terminal launch's parts (Claude Code and Codex):
// the launch road's workspace and review plans, and the accounts' vendor
// home variables.

#include <string>

#include "daemon/orchestrator/launch/pty_launch_workspace.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"

namespace drav {

class WorktreeManager;

// The parts above; `worktrees` must outlive them. `home` is the person's
// home directory, under which the vendors' default directories lie.
PtyLaunchParts DaemonPtyLaunchParts(WorktreeManager& worktrees, const std::string& home);

}  // namespace drav
