#pragma once

// The orchestrator's view of what outlives an agent, for a daemon that keeps
// a resume ledger and nothing else yet: the agent's resume entry is the main
// ledger's; no worktrees, attachments or reviewer tokens are kept.

#include <memory>
#include <optional>
#include <string>

#include "core/logging/log.h"
#include "core/resume/resume_ledger.h"
#include "daemon/orchestrator/stop/agent_traces.h"

namespace drav {

class LedgerAgentTraces final : public IAgentTraces {
 public:
  static constexpr LogMessage kLogDeleteFailed{3104, LogLevel::kWarning, "ResumeEntryDeleteFailed",
                                               "Resume ledger: the entry of {AgentId} could not be deleted: {Reason}"};

  LedgerAgentTraces(std::shared_ptr<const ResumeLedger> ledger, Logger logger)
      : ledger_(std::move(ledger)), logger_(std::move(logger)) {}

  std::optional<std::string> AttachmentDirectory(const std::string&) override { return std::nullopt; }
  void RevokeReviewerToken(const std::string&) override {}
  void WithdrawPrompts(const std::string&) override {}
  bool HasResumeEntry(const std::string& agent_id) override { return ledger_->HasResumeEntry(agent_id); }
  void DeleteResumeEntry(const std::string& agent_id) override {
    Result<bool> deleted = ledger_->DeleteResumeEntry(agent_id);
    if (!deleted) logger_.Log(kLogDeleteFailed, agent_id, deleted.error().message);
  }
  boost::asio::awaitable<Result<std::optional<bool>>> RemoveWorktreeAsync(std::shared_ptr<const WorktreeInfo>,
                                                                         std::string) override {
    co_return std::optional<bool>();
  }

 private:
  std::shared_ptr<const ResumeLedger> ledger_;
  Logger logger_;
};

}  // namespace drav
