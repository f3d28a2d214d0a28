// The orchestrator's side of the launch pipeline and the output pump.

#include "daemon/orchestrator/agent_orchestrator.h"
#include "daemon/runtimes/cloud_terminal_sink.h"

namespace drav {

void AgentOrchestrator::RemoveCloudSink(const std::shared_ptr<CloudTerminalSink>& sink) { mirrors_.erase(sink); }

std::optional<Completion<Done>> AgentOrchestrator::StartAgentStatusSend(AgentInstance& agent, std::string status) {
  return TrySendAgentStatus(agent, std::move(status));
}

}  // namespace drav
