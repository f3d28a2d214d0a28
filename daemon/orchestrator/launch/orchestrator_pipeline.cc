// The orchestrator's side of the output pump: a stopped mirror leaves the live set.

#include "daemon/orchestrator/agent_orchestrator.h"
#include "daemon/runtimes/cloud_terminal_sink.h"

namespace drav {

void AgentOrchestrator::RemoveCloudSink(const std::shared_ptr<CloudTerminalSink>& sink) { mirrors_.erase(sink); }

}  // namespace drav
