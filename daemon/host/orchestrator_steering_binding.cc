#include "daemon/host/orchestrator_steering_binding.h"

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <stdexcept>

#include "core/logging/log.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/server_connection.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/runtimes/cloud_terminal_pump.h"
#include "daemon/runtimes/cloud_terminal_sink.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The server's steering commands, for the orchestrator while it lives.
class OrchestratorSteeringCommands final : public IServerSteeringCommands {
 public:
  explicit OrchestratorSteeringCommands(std::weak_ptr<AgentOrchestrator> orchestrator)
      : orchestrator_(std::move(orchestrator)) {}

  asio::awaitable<void> SendInputAsync(SendInputCommand command) override {
    if (auto live = orchestrator_.lock()) co_await live->Steering().HandleSendInput(std::move(command));
  }
  asio::awaitable<void> SendRawInputAsync(SendRawInputCommand command) override {
    if (auto live = orchestrator_.lock()) co_await live->Steering().HandleSendRawInput(std::move(command));
  }
  asio::awaitable<void> SendSpecialKeyAsync(std::string agent_id, std::string key) override {
    if (auto live = orchestrator_.lock())
      co_await live->Steering().HandleSendSpecialKey(std::move(agent_id), std::move(key));
  }
  asio::awaitable<void> ResizeTerminalAsync(ResizeTerminalCommand command) override {
    if (auto live = orchestrator_.lock())
      live->Steering().HandleResizeTerminal(command.agent_id, command.cols, command.rows);
    co_return;
  }
  asio::awaitable<void> CompactAgentAsync(CompactAgentCommand command) override {
    if (auto live = orchestrator_.lock()) co_await live->Steering().HandleCompactAgent(std::move(command));
  }

 private:
  std::weak_ptr<AgentOrchestrator> orchestrator_;
};

}  // namespace

bool QueueSizeToLiveMirror(const AgentTerminalFanouts& fanouts, AgentInstance& agent) {
  if (agent.current_cols == 0 || agent.current_rows == 0) return false;
  const std::shared_ptr<AgentTerminalFanout> fanout = fanouts.Find(agent.id);
  if (!fanout) return false;
  std::lock_guard lock(fanout->OutputLock());
  const std::shared_ptr<CloudTerminalSink>& mirror = fanout->LiveMirror();
  if (!mirror) return false;
  mirror->TryEnqueueSizeLocked(agent.current_cols, agent.current_rows);
  return true;
}

OutputPumpMirrors::OutputPumpMirrors(asio::any_io_executor executor, Shared<AgentTerminalFanouts> fanouts,
                                     Shared<ITerminalMirrorSender> sender, CancelToken daemon_cancel,
                                     const Clock& clock)
    : executor_(std::move(executor)),
      sender_(std::move(sender)),
      daemon_cancel_(std::move(daemon_cancel)),
      clock_(clock),
      fanouts_(std::move(fanouts)) {}

std::shared_ptr<CloudTerminalSink> OutputPumpMirrors::StartMirror(AgentInstance& agent) {
  std::shared_ptr<AgentTerminalFanout> fanout = fanouts_->FanoutFor(agent.id);
  return CloudTerminalSink::Start(executor_, agent.id, fanout->OutputLock(), agent.output_buffer, clock_,
                                  LoggerFactory::Instance().CreateLogger("drav.Runtimes.CloudTerminalSink"),
                                  CloudTerminalSinkOptions{}, daemon_cancel_, CloudTerminalPump(sender_));
}

bool OutputPumpMirrors::QueueSize(AgentInstance& agent) { return QueueSizeToLiveMirror(*fanouts_, agent); }

bool OutputPumpMirrors::HasMirror(const AgentInstance& agent) {
  const std::shared_ptr<AgentTerminalFanout> fanout = fanouts_->Find(agent.id);
  if (!fanout) return false;
  std::lock_guard lock(fanout->OutputLock());
  return fanout->LiveMirror() != nullptr;
}

SteeringSettings SteeringSettingsOf(const DaemonConfig& config) {
  return SteeringSettings{
      .reap_limits = ReviewerReapLimits{.max_lifetime = config.reviewers.reviewer_max_lifetime,
                                        .idle_timeout = config.reviewers.reviewer_idle_timeout,
                                        .resumable_idle_timeout = config.reviewers.reviewer_resumable_idle_timeout,
                                        .turn_wedge_ceiling = config.reviewers.reviewer_turn_wedge_ceiling},
      .codex_approval_wait = std::chrono::seconds(config.vendors.codex_approval_timeout_seconds)};
}

void BindOrchestratorSteering(const std::shared_ptr<ServerConnection>& connection,
                              const std::shared_ptr<AgentOrchestrator>& orchestrator) {
  const std::weak_ptr<AgentOrchestrator> weak = orchestrator;
  connection->SubscribeSteering(MakeShared<OrchestratorSteeringCommands>(weak));
}

}  // namespace drav
