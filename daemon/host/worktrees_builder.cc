#include "daemon/host/worktrees_builder.h"

#include "core/fs/atomic_write.h"
#include "core/git/git_runner.h"
#include "core/http/brindaval_http_services.h"
#include "core/repo/repo_path_store.h"
#include "core/resume/resume_ledger.h"
#include "daemon/host/attachment_fetching.h"
#include "daemon/host/handoff_wiring.h"
#include "daemon/host/legacy_prompt_files.h"
#include "daemon/host/null_parts.h"
#include "daemon/hub/repo_matcher.h"
#include "daemon/orchestrator/handoff/handoff_probe.h"
#include "daemon/orchestrator/handoff/source_lease_keeper.h"
#include "daemon/orchestrator/handoff_outcome_store.h"
#include "daemon/orchestrator/launch/resume_termination.h"
#include "daemon/worktrees/attachments.h"
#include "daemon/worktrees/borrow_authorizer.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

Result<std::shared_ptr<ResumeLedger>> BuildResumeLedger(const DaemonConfig& config) {
  if (auto swept = LegacyPromptFiles::Sweep(config.paths.store->StateDirectory(config.hub.name)); !swept) {
    return swept.error();
  }
  return std::make_shared<ResumeLedger>(
      ResumeLedgerStore::MainFor(*config.paths.store, config.hub.name, SystemClock(), SystemAtomicWriteCalls()),
      ResumeLedgerStore::ParticipantsFor(*config.paths.store, config.hub.name, SystemClock(), SystemAtomicWriteCalls()),
      LoggerFactory::Instance().CreateLogger("drav.Resume.ResumeLedger"));
}

WorktreesAndResume BuildWorktreesAndResume(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                           const HubLink& hub, Shared<IProcessRunner> process_runner,
                                           std::shared_ptr<ResumeLedger> resume_ledger) {
  WorktreesAndResume w{.process_runner = std::move(process_runner),
                       .snapshot_barrier = MakeShared<NoSnapshotBarrier>(),
                       .attachment_fetcher = MakeShared<DaemonAttachmentFetcher>(
                           *hub.services->Get<IBrindavalHttpClient>(), config.hub.server_url,
                           LoggerFactory::Instance().CreateLogger("drav.Worktrees.AttachmentFetcher")),
                       .handoff_leases = MakeShared<RelayLeaseHub>(hub.connection->Client(hub.connection->relays())),
                       .takeover_server = MakeShared<BackgroundTakeoverServer>(
                           hub.services->Get<IBrindavalHttpClient>(), config.hub.server_url),
                       .process_ownership = MakeShared<StartTokenOwnership>()};
  w.git_runner = std::make_shared<GitRunner>(*w.process_runner, SystemClock());
  w.worktree_repos =
      std::make_shared<WorktreeRepoList>(config.paths.store->StateDirectory(config.hub.name), SystemClock(),
                                         LoggerFactory::Instance().CreateLogger("drav.Worktrees.WorktreeRepoList"));
  w.worktree_manager = std::make_shared<WorktreeManager>(
      config, LoggerFactory::Instance().CreateLogger("drav.Worktrees.WorktreeManager"), *w.snapshot_barrier,
      *w.git_runner, *w.worktree_repos);
  w.repo_matcher = std::make_shared<RepoMatcher>(
      config, SystemClock(), LoggerFactory::Instance().CreateLogger("drav.Hub.RepoMatcher"), *w.git_runner,
      RepoMatcher::Options{
          .store = std::make_shared<RepoPathStore>(*config.paths.config_root, SystemClock(),
                                                   LoggerFactory::Instance().CreateLogger("drav.Repo.RepoPathStore"))});
  w.resume_ledger = std::move(resume_ledger);
  w.borrow_authorizer = std::make_shared<BorrowAuthorizer>(config);
  w.handoff_outcomes = std::make_shared<HandoffOutcomeStore>(
      config.paths.store->StateDirectory(config.hub.name), SystemClock(),
      LoggerFactory::Instance().CreateLogger("drav.Orchestrator.HandoffOutcomes"));
  w.handoff_probe = std::make_shared<HandoffProbe>(
      executor, w.worktree_manager, *w.borrow_authorizer, *w.handoff_outcomes, SystemClock(),
      LoggerFactory::Instance().CreateLogger("drav.Orchestrator.HandoffProbe"));
  w.resume_termination = std::make_shared<ResumeTermination>(
      *w.process_ownership, LoggerFactory::Instance().CreateLogger("drav.Orchestrator.AgentOrchestrator"));
  return w;
}

}  // namespace drav
