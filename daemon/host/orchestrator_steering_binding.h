#pragma once

// Connects the server's steering commands (typed and raw input, keys,
// resizes, compaction) to the agent orchestrator, and the agents' terminal
// mirrors that take resizes in order with output.

#include <memory>

#include "daemon/orchestrator/launch/flow_services.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"

namespace drav {

class AgentInstance;
class AgentOrchestrator;
class AgentOutputPump;
class DaemonConfig;
class ServerConnection;

// Subscribes the orchestrator to the connection's steering commands. Both
// sides are held weakly: a command that arrives after either is gone is
// dropped.
void BindOrchestratorSteering(const std::shared_ptr<ServerConnection>& connection,
                              const std::shared_ptr<AgentOrchestrator>& orchestrator);

// The steering settings of the configuration: the reviewer limits (0
// switches a rule off) and the Codex approval wait.
SteeringSettings SteeringSettingsOf(const DaemonConfig& config);

// Queues the agent's current size to its live terminal mirror, under the
// mirror's output lock; false when the agent has no mirror or no size yet.
bool QueueSizeToLiveMirror(AgentOutputPump& pump, AgentInstance& agent);

// The agents' terminal mirrors, as the output pump holds them. The pump is
// made after the orchestrator: until it is set, no agent has a mirror.
class OutputPumpMirrors final : public ITerminalMirrors {
 public:
  void SetPump(std::weak_ptr<AgentOutputPump> pump) { pump_ = std::move(pump); }
  bool QueueSize(AgentInstance& agent) override;

 private:
  std::weak_ptr<AgentOutputPump> pump_;
};

}  // namespace drav
