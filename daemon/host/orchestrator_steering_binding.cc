#include "daemon/host/orchestrator_steering_binding.h"

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <stdexcept>

#include "daemon/config/daemon_config.h"
#include "daemon/hub/repo_matcher.h"
#include "daemon/hub/server_connection.h"
#include "daemon/hub/server_request_slots.h"
#include "daemon/orchestrator/agent_orchestrator.h"
#include "daemon/steering/attached_commands.h"
#include "daemon/orchestrator/launch/flow_services.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/runtimes/cloud_terminal_sink.h"
#include "daemon/worktrees/borrow_authorizer.h"

namespace drav {

namespace asio = boost::asio;

bool QueueSizeToLiveMirror(AgentOutputPump& pump, AgentInstance& agent) {
  if (agent.current_cols == 0 || agent.current_rows == 0) return false;
  const std::shared_ptr<AgentTerminalFanout> fanout = pump.FindFanout(agent.id);
  if (!fanout) return false;
  std::lock_guard lock(fanout->OutputLock());
  const std::shared_ptr<CloudTerminalSink>& mirror = fanout->LiveMirror();
  if (!mirror) return false;
  mirror->TryEnqueueSizeLocked(agent.current_cols, agent.current_rows);
  return true;
}

void BindOrchestratorSteering(const std::shared_ptr<ServerConnection>& connection, ServerRequestSlots& slots,
                              const std::shared_ptr<AgentOrchestrator>& orchestrator,
                              const std::shared_ptr<IAttachedCommands>& attached, SteeringPorts ports,
                              SteeringHostParts parts) {
  const std::weak_ptr<ServerConnection> hub = connection;
  const std::weak_ptr<AgentOrchestrator> weak = orchestrator;

  ports.send_input_acked = [hub](std::string agent_id, json::Guid dispatch_id) -> asio::awaitable<Result<void>> {
    if (auto live = hub.lock()) co_await live->reports().SendInputAckedAsync(std::move(agent_id), dispatch_id);
    co_return Result<void>();
  };
  ports.send_input_rejected = [hub](std::string agent_id, std::string reason,
                                    json::Guid dispatch_id) -> asio::awaitable<Result<void>> {
    if (auto live = hub.lock()) co_await live->reports().SendInputRejectedAsync(std::move(agent_id), std::move(reason), dispatch_id);
    co_return Result<void>();
  };
  if (!ports.send_dims) {
    ports.send_dims = [hub](std::string agent_id, int32_t cols, int32_t rows) -> asio::awaitable<Result<void>> {
      auto live = hub.lock();
      if (!live) co_return Error::Cancelled();
      co_return co_await live->reports().SendTerminalDimensionsAsync(std::move(agent_id), cols, rows);
    };
  }
  if (!ports.queue_size_to_mirror && !parts.output_pump.expired()) {
    ports.queue_size_to_mirror = [pump = parts.output_pump](AgentInstance& agent) {
      const std::shared_ptr<AgentOutputPump> live = pump.lock();
      return live && QueueSizeToLiveMirror(*live, agent);
    };
  }
  if (parts.config) {
    // The configured seconds; 0 switches a rule off.
    const DaemonConfig& config = *parts.config;
    ports.reap_limits = ReviewerReapLimits{.max_lifetime = config.reviewer_max_lifetime,
                                           .idle_timeout = config.reviewer_idle_timeout,
                                           .resumable_idle_timeout = config.reviewer_resumable_idle_timeout,
                                           .turn_wedge_ceiling = config.reviewer_turn_wedge_ceiling};
    ports.codex_approval_wait = std::chrono::seconds(config.codex_approval_timeout_seconds);
  }
  orchestrator->SetSteeringPorts(std::move(ports));

  connection->OnSendInput([weak, attached](SendInputCommand command) -> asio::awaitable<void> {
    if (attached->TakeInput(command)) co_return;
    if (auto live = weak.lock()) co_await live->HandleSendInput(std::move(command));
  });
  connection->OnSendRawInput([weak](SendRawInputCommand command) -> asio::awaitable<void> {
    if (auto live = weak.lock()) co_await live->HandleSendRawInput(std::move(command));
  });
  connection->OnSendSpecialKey([weak](std::string agent_id, std::string key) -> asio::awaitable<void> {
    if (auto live = weak.lock()) co_await live->HandleSendSpecialKey(std::move(agent_id), std::move(key));
  });
  connection->OnResizeTerminal([weak](ResizeTerminalCommand command) -> asio::awaitable<void> {
    if (auto live = weak.lock()) live->HandleResizeTerminal(command.agent_id, command.cols, command.rows);
    co_return;
  });
  connection->OnCompactAgent([weak](CompactAgentCommand command) -> asio::awaitable<void> {
    if (auto live = weak.lock()) co_await live->HandleCompactAgent(std::move(command));
  });

  if (parts.resolve_reviewer_model) {
    slots.resolve_reviewer_model = [resolve = std::move(parts.resolve_reviewer_model)](
                                       ReviewerModelResolveRequestV1 request)
        -> asio::awaitable<ReviewerModelResolveResponseV1> { co_return HandleResolveReviewerModel(request, resolve); };
  }
  if (const DaemonConfig* config = parts.config) {
    slots.probe_borrow_source = [config](std::string directory) -> asio::awaitable<BorrowProbeResult> {
      co_return HandleProbeBorrowSource(BorrowAuthorizer(*config), directory);
    };
  }
  if (parts.repo_matcher) {
    slots.find_repo_for_remote = [matcher = parts.repo_matcher,
                                  weak](FindRepoForRemoteRequest request)
        -> asio::awaitable<Result<std::vector<std::string>>> {
      // The search ends with the daemon: a request after the orchestrator
      // is gone fails rather than searching on.
      CancelToken shutdown;
      if (const std::shared_ptr<AgentOrchestrator> live = weak.lock()) {
        shutdown = live->ShutdownToken();
      } else {
        co_return Error::Cancelled("the daemon is shutting down");
      }
      co_return co_await HandleFindRepoForRemote(*matcher, std::move(request), shutdown);
    };
  }
}

}  // namespace drav
