#pragma once

// Connects the server's steering commands (typed and raw input, keys,
// resizes, compaction) and answered requests (reviewer model, borrow probe)
// to the agent orchestrator, and the orchestrator's input answers back to
// the server.

#include <memory>

#include "daemon/orchestrator/flow_services.h"

namespace drav {

class AgentOrchestrator;
class DaemonConfig;
class ServerConnection;
struct ServerRequestSlots;
struct SteeringPorts;

// `ports` carries the collaborators the host already has (attachment
// fetcher, resume hold, ...); the hub's answers are filled in here. Both
// sides are held weakly: a command that arrives after either is gone is
// dropped. `config` (optional) answers borrow probes; `resolve_reviewer_model`
// (optional) answers reviewer-model requests.
void BindOrchestratorSteering(const std::shared_ptr<ServerConnection>& connection, ServerRequestSlots& slots,
                              const std::shared_ptr<AgentOrchestrator>& orchestrator, SteeringPorts ports,
                              const DaemonConfig* config = nullptr, ReviewerModelResolveFn resolve_reviewer_model = {});

}  // namespace drav
