#include "daemon/host/broker_prompt_withdrawals.h"

namespace drav {

void BrokerPromptWithdrawals::WithdrawTool(const std::string& agent_id, const ToolSettledNotice& notice) {
  if (!notice.tool_use_id) {
    WithdrawTurn(agent_id, notice);
    return;
  }
  std::optional<json::JsonElement> input;
  if (notice.tool_input) {
    // An input that is no JSON matches nothing but an input-less report.
    if (Result<json::JsonElement> parsed = json::ParseElement(*notice.tool_input)) input = std::move(*parsed);
  }
  std::optional<std::string> tool_name;
  if (!notice.tool_name.empty()) tool_name = notice.tool_name;
  broker_.TryWithdrawTool(agent_id, notice.session_id, *notice.tool_use_id, notice.subagent_id, tool_name, input,
                          notice.sent_at);
}

void BrokerPromptWithdrawals::WithdrawTurn(const std::string& agent_id, const ToolSettledNotice& notice) {
  broker_.WithdrawTurn(agent_id, notice.session_id, notice.subagent_id, notice.sent_at);
}

}  // namespace drav
