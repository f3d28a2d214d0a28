#pragma once

// The orchestrator's view of what outlives an agent, for a daemon that keeps
// a resume ledger and owned worktrees: the agent's resume entry is the main
// ledger's, its worktree is removed by the worktree manager unless it holds
// unsaved work (then it stays, and the log says why), its pending
// permission prompts are withdrawn by the daemon's broker, its reviewer
// token revoked on the loopback bridge; no attachments are kept.

#include <memory>
#include <optional>
#include <string>

#include "core/base/shared.h"
#include "core/logging/log.h"
#include "core/resume/resume_ledger.h"
#include "daemon/orchestrator/agent_traces.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/permissions/local_permission_bridge.h"
#include "daemon/permissions/permission_prompt_broker.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

class LedgerAgentTraces final : public IAgentTraces {
 public:
  static constexpr LogMessage kLogWorktreeKept{
      3105, LogLevel::kWarning, "WorktreeKept",
      "Kept the worktree of agent {AgentId} at {Path}: it holds {Reason}. Remove it with `git worktree remove` once "
      "the work is saved"};

  // `worktrees`, `prompts` and `bridge` must outlive this object.
  // The entry is deleted through `entries`, under the lock its writes take.
  LedgerAgentTraces(std::shared_ptr<const ResumeLedger> ledger, Shared<IResumeLedger> entries,
                    WorktreeManager& worktrees, PermissionPromptBroker& prompts, LocalPermissionBridge& bridge,
                    Logger logger)
      : ledger_(std::move(ledger)),
        entries_(std::move(entries)),
        worktrees_(worktrees),
        prompts_(prompts),
        bridge_(bridge),
        logger_(std::move(logger)) {}

  std::optional<std::string> AttachmentDirectory(const std::string&) override { return std::nullopt; }
  void RevokeReviewerToken(const std::string& token) override { bridge_.RevokeReviewerToken(token); }
  void WithdrawPrompts(const std::string& agent_id) override { prompts_.WithdrawForAgent(agent_id); }
  bool HasResumeEntry(const std::string& agent_id) override { return ledger_->HasResumeEntry(agent_id); }
  void DeleteResumeEntry(const std::string& agent_id) override { entries_->DeleteLedger(agent_id); }
  boost::asio::awaitable<Result<std::optional<bool>>> RemoveWorktreeAsync(std::shared_ptr<const WorktreeInfo> worktree,
                                                                         std::string agent_id) override {
    if (!worktree) co_return std::optional<bool>();
    Result<WorktreeRemoval> removed = co_await worktrees_.RemoveAsync(*worktree, true, true);
    if (!removed) co_return removed.error();
    if (removed->Kept()) logger_.Log(kLogWorktreeKept, agent_id, worktree->path, *removed->kept_because);
    co_return std::optional<bool>(removed->tree_removed);
  }

 private:
  std::shared_ptr<const ResumeLedger> ledger_;
  Shared<IResumeLedger> entries_;
  WorktreeManager& worktrees_;
  PermissionPromptBroker& prompts_;
  LocalPermissionBridge& bridge_;
  Logger logger_;
};

}  // namespace drav
