#pragma once

// Worktrees and resume: the short-lived child programs and the one git
// runner every git child starts through, the worktrees and their review
// snapshots, the server's repository lookups and launch attachments; the
// resume ledgers and what hand-offs and resumes share before any agent is
// hosted (the outcomes of successors' takeovers, the server's side of a
// takeover, the leases, the borrowed-workspace checks and the end of a
// process that outlived a failed resume).

#include <memory>

#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/process/process_runner.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/hub_link_builder.h"
#include "daemon/host/made_parts.h"

namespace drav {

class BorrowAuthorizer;
class DaemonAttachmentFetcher;
class GitRunner;
class HandoffOutcomeStore;
class HandoffProbe;
class IHandoffLeaseHub;
class IProcessOwnership;
class ISnapshotBarrier;
class ITakeoverServer;
class RepoMatcher;
class ResumeLedger;
class ResumeTermination;
class WorktreeManager;
class WorktreeRepoList;

struct WorktreesAndResume {
  Shared<IProcessRunner> process_runner;
  std::shared_ptr<GitRunner> git_runner;
  // Review-context generations and contained trees, over git_runner.
  Shared<ISnapshotBarrier> snapshot_barrier;
  // The repositories with agent worktrees, which the start-up sweep visits.
  std::shared_ptr<WorktreeRepoList> worktree_repos;
  std::shared_ptr<WorktreeManager> worktree_manager;
  std::shared_ptr<RepoMatcher> repo_matcher;
  // The server's background client, with the daemon's bearer.
  Shared<DaemonAttachmentFetcher> attachment_fetcher;
  // Main and participants; start-up loads them before the sweeps that must
  // spare what they hold.
  std::shared_ptr<ResumeLedger> resume_ledger;
  std::shared_ptr<BorrowAuthorizer> borrow_authorizer;
  std::shared_ptr<HandoffOutcomeStore> handoff_outcomes;
  Shared<IHandoffLeaseHub> handoff_leases;
  Shared<ITakeoverServer> takeover_server;
  std::shared_ptr<HandoffProbe> handoff_probe;
  // Whether a process that outlives a failed resume is still ours, and that
  // process's end (the pipeline, the restart's resume and the resume in
  // place share it).
  Shared<IProcessOwnership> process_ownership;
  std::shared_ptr<ResumeTermination> resume_termination;
  DRAV_MADE_PARTS(process_runner, git_runner, snapshot_barrier, worktree_repos, worktree_manager, repo_matcher, attachment_fetcher,
                  resume_ledger, borrow_authorizer, handoff_outcomes, handoff_leases, takeover_server, handoff_probe,
                  process_ownership, resume_termination)
};

// The main and participants' resume ledger, after the legacy prompt-file
// sweep; fails when the sweep fails: start-up depends on it.
Result<std::shared_ptr<ResumeLedger>> BuildResumeLedger(const DaemonConfig& config);

// Over `resume_ledger` (BuildResumeLedger's); `process_runner` is the
// daemon's one runner of child processes, kept in the result.
WorktreesAndResume BuildWorktreesAndResume(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                           const HubLink& hub, Shared<IProcessRunner> process_runner,
                                           std::shared_ptr<ResumeLedger> resume_ledger);

}  // namespace drav
