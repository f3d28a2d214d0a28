#pragma once

// Connects the server's steering commands (typed and raw input, keys,
// resizes, compaction) and answered requests (reviewer model, borrow probe,
// local checkouts of a remote) to the agent orchestrator, and the agents'
// terminal mirrors that take resizes in order with output.

#include <memory>

#include "daemon/orchestrator/launch/flow_services.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"

namespace drav {

class AgentInstance;
class AgentOrchestrator;
class AgentOutputPump;
class DaemonConfig;
class RepoMatcher;
class ServerConnection;
struct ServerRequestSlots;

// What the host has for the server's steering requests; each may be left
// out.
struct SteeringHostParts {
  // Answers borrow probes.
  const DaemonConfig* config = nullptr;
  // Answers reviewer-model requests.
  ReviewerModelResolveFn resolve_reviewer_model;
  // Answers the server's search for local checkouts of a remote.
  std::shared_ptr<RepoMatcher> repo_matcher;
};

// Subscribes the orchestrator to the connection's steering commands and
// fills the request slots `parts` can answer. Both sides are held weakly: a
// command that arrives after either is gone is dropped.
void BindOrchestratorSteering(const std::shared_ptr<ServerConnection>& connection, ServerRequestSlots& slots,
                              const std::shared_ptr<AgentOrchestrator>& orchestrator, SteeringHostParts parts = {});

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
