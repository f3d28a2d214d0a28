#pragma once

// The orchestrator's view of the daemon's permission prompt broker: whether
// an agent waits on a prompt (before a compaction or a steering input), and
// the vendor's tool-settled and turn-end reports that withdraw prompts.

#include <string>

#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/steering/orchestrator_steering.h"
#include "daemon/permissions/permission_prompt_broker.h"

namespace drav {

class BrokerPromptWithdrawals final : public IPromptBroker {
 public:
  // `broker` outlives this object.
  explicit BrokerPromptWithdrawals(PermissionPromptBroker& broker) : broker_(broker) {}

  bool HasPendingPrompt(const std::string& agent_id) override { return broker_.HasPendingFor(agent_id); }
  void WithdrawTool(const std::string& agent_id, const ToolSettledNotice& notice) override;
  void WithdrawTurn(const std::string& agent_id, const ToolSettledNotice& notice) override;

 private:
  PermissionPromptBroker& broker_;
};

}  // namespace drav
