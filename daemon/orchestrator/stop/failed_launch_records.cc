#include "daemon/orchestrator/stop/failed_launch_records.h"

#include "daemon/orchestrator/agent_instance.h"
#include "recording/redaction/secret_redactor.h"

namespace drav {

std::string StoredFailedLaunches::RedactScreenText(std::string_view text) {
  RedactionOutcome outcome = SecretRedactor::RedactLineWithOutcome(std::string(text));
  // Screen text is seldom one JSON value: its plain-text redaction is kept;
  // a line the redactor gave up on is not used at all.
  if (outcome.loss && *outcome.loss != RedactionLossReason::kMalformedInput) return {};
  return std::move(outcome.line);
}

void StoredFailedLaunches::Store(AgentInstance& agent, const std::string& reason) {
  PersistFailedLaunchLog(&log_, logger_, agent.id, agent.output_buffer, reason);
}

}  // namespace drav
