#pragma once

// What a ledger entry's agent is launched with when it comes back: its
// launch command and the workspace it had. Pure functions of the entry; the
// interactive command is what a relaunch in the agent's own session sends,
// a flow participant's adds the round it was in.

#include <chrono>
#include <optional>
#include <string>

#include "core/async/cancellation.h"
#include "core/contracts/launch_command_records.h"
#include "core/resume/resume_ledger.h"
#include "daemon/orchestrator/orchestrator_ports.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

// The launch command of an interactive agent resumed in its own session.
LaunchAgentCommand BuildInteractiveResumeCommand(const ResumeLedgerEntry& entry,
                                                 std::chrono::system_clock::time_point last_alive);
// The launch command of an entry's agent: the interactive one, or a flow
// participant's round as the reviewer it was, its certification bound to
// `connection_id` (the hub connection now; empty text without one).
LaunchAgentCommand BuildResumeCommand(const ResumeLedgerEntry& entry,
                                      std::chrono::system_clock::time_point last_alive,
                                      const std::optional<std::string>& connection_id);
// Where an entry's agent worked: the person's directory it borrowed or
// was resumed in, or the daemon-owned worktree as its launch made it.
WorktreeInfo ResumedWorktree(const ResumeLedgerEntry& entry);
// The launch of the attempt on `entry`, in the workspace its agent had:
// `launched` is the entry itself for a relaunch in its own session, or the
// entry of the new agent that continues its work.
ResumeLaunch ResumeLaunchOf(const ResumeLedgerEntry& entry, ResumeLedgerEntry launched, CancelToken token);

}  // namespace drav
