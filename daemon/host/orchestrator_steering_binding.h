#pragma once

// Connects the server's steering commands (typed and raw input, keys,
// resizes, compaction) to the agent orchestrator, and the orchestrator's
// input answers back to the server.

#include <memory>


namespace drav {

class AgentInstance;
class AgentOrchestrator;
class AgentOutputPump;
class DaemonConfig;
class ServerConnection;
struct SteeringPorts;

// What the host has for steering besides the ports; each may be left out.
struct SteeringHostParts {
  // The reviewer limits and the Codex approval wait.
  const DaemonConfig* config = nullptr;
  // Its agents' terminal mirrors take their resizes in order with output.
  std::weak_ptr<AgentOutputPump> output_pump;
};

// `ports` carries the collaborators the host already has (attachment
// fetcher, resume hold, ...); the hub's answers, and what `parts` gives,
// are filled in here. Both sides are held weakly: a command that arrives
// after either is gone is dropped.
void BindOrchestratorSteering(const std::shared_ptr<ServerConnection>& connection,
                              const std::shared_ptr<AgentOrchestrator>& orchestrator, SteeringPorts ports,
                              SteeringHostParts parts = {});

// Queues the agent's current size to its live terminal mirror, under the
// mirror's output lock; false when the agent has no mirror or no size yet.
bool QueueSizeToLiveMirror(AgentOutputPump& pump, AgentInstance& agent);

}  // namespace drav
