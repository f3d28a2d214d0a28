#pragma once

// Connects the server's steering commands (typed and raw input, keys,
// resizes, compaction) to the agent orchestrator, and the agents' terminal
// mirrors that take resizes in order with output.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/shared.h"

#include "daemon/orchestrator/flow_services.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/steering/orchestrator_steering.h"

namespace drav {

class AgentInstance;
class AgentOrchestrator;
class AgentTerminalFanouts;
class DaemonConfig;
class ITerminalMirrorSender;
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
bool QueueSizeToLiveMirror(const AgentTerminalFanouts& fanouts, AgentInstance& agent);

// The agents' terminal mirrors over the fan-outs the output pump keeps in
// `fanouts`: a mirror of the agent's output buffer under its fan-out's
// output lock, sent through `sender`, stopped by `daemon_cancel`.
class OutputPumpMirrors final : public ITerminalMirrors {
 public:
  OutputPumpMirrors(boost::asio::any_io_executor executor, Shared<AgentTerminalFanouts> fanouts,
                    Shared<ITerminalMirrorSender> sender, CancelToken daemon_cancel, const Clock& clock);
  std::shared_ptr<CloudTerminalSink> StartMirror(AgentInstance& agent) override;
  bool QueueSize(AgentInstance& agent) override;
  bool HasMirror(const AgentInstance& agent) override;

 private:
  boost::asio::any_io_executor executor_;
  Shared<ITerminalMirrorSender> sender_;
  CancelToken daemon_cancel_;
  const Clock& clock_;
  Shared<AgentTerminalFanouts> fanouts_;
};

}  // namespace drav
