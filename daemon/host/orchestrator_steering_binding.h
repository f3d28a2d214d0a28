#pragma once

// Connects the server's steering commands (typed and raw input, keys,
// resizes, compaction) and answered requests (reviewer model, borrow probe,
// local checkouts of a remote) to the agent orchestrator, and the
// orchestrator's input answers back to the server.

#include <memory>

#include "daemon/orchestrator/launch/flow_services.h"

namespace drav {

class AgentInstance;
class AgentOrchestrator;
class AgentOutputPump;
class IAttachedCommands;
class DaemonConfig;
class RepoMatcher;
class ServerConnection;
struct ServerRequestSlots;
struct SteeringPorts;

// What the host has for steering besides the ports; each may be left out.
struct SteeringHostParts {
  // The reviewer limits and the Codex approval wait; answers borrow probes.
  const DaemonConfig* config = nullptr;
  // Answers reviewer-model requests.
  ReviewerModelResolveFn resolve_reviewer_model;
  // Answers the server's search for local checkouts of a remote.
  std::shared_ptr<RepoMatcher> repo_matcher;
  // Its agents' terminal mirrors take their resizes in order with output.
  std::weak_ptr<AgentOutputPump> output_pump;
};

// `ports` carries the collaborators the host already has (attachment
// fetcher, resume hold, ...); the hub's answers, and what `parts` gives,
// are filled in here. Both sides are held weakly: a command that arrives
// after either is gone is dropped.
// The server's input for an attached session goes to `attached` instead.
void BindOrchestratorSteering(const std::shared_ptr<ServerConnection>& connection, ServerRequestSlots& slots,
                              const std::shared_ptr<AgentOrchestrator>& orchestrator,
                              const std::shared_ptr<IAttachedCommands>& attached, SteeringPorts ports,
                              SteeringHostParts parts = {});

// Queues the agent's current size to its live terminal mirror, under the
// mirror's output lock; false when the agent has no mirror or no size yet.
bool QueueSizeToLiveMirror(AgentOutputPump& pump, AgentInstance& agent);

}  // namespace drav
