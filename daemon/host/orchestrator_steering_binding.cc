#include "daemon/host/orchestrator_steering_binding.h"

#include <boost/asio/awaitable.hpp>

#include "daemon/hub/server_connection.h"
#include "daemon/hub/server_request_slots.h"
#include "daemon/orchestrator/agent_orchestrator.h"
#include "daemon/orchestrator/flow_services.h"
#include "daemon/worktrees/borrow_authorizer.h"

namespace drav {

namespace asio = boost::asio;

void BindOrchestratorSteering(const std::shared_ptr<ServerConnection>& connection, ServerRequestSlots& slots,
                              const std::shared_ptr<AgentOrchestrator>& orchestrator, SteeringPorts ports,
                              const DaemonConfig* config, ReviewerModelResolveFn resolve_reviewer_model) {
  const std::weak_ptr<ServerConnection> hub = connection;
  const std::weak_ptr<AgentOrchestrator> weak = orchestrator;

  ports.send_input_acked = [hub](std::string agent_id, json::Guid dispatch_id) -> asio::awaitable<Result<void>> {
    if (auto live = hub.lock()) co_await live->SendInputAckedAsync(std::move(agent_id), dispatch_id);
    co_return Result<void>();
  };
  ports.send_input_rejected = [hub](std::string agent_id, std::string reason,
                                    json::Guid dispatch_id) -> asio::awaitable<Result<void>> {
    if (auto live = hub.lock()) co_await live->SendInputRejectedAsync(std::move(agent_id), std::move(reason), dispatch_id);
    co_return Result<void>();
  };
  if (!ports.send_dims) {
    ports.send_dims = [hub](std::string agent_id, int32_t cols, int32_t rows) -> asio::awaitable<Result<void>> {
      auto live = hub.lock();
      if (!live) co_return Error::Cancelled();
      co_return co_await live->SendTerminalDimensionsAsync(std::move(agent_id), cols, rows);
    };
  }
  orchestrator->SetSteeringPorts(std::move(ports));

  connection->OnSendInput([weak](SendInputCommand command) -> asio::awaitable<void> {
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

  if (resolve_reviewer_model) {
    slots.resolve_reviewer_model = [resolve = std::move(resolve_reviewer_model)](
                                       ReviewerModelResolveRequestV1 request)
        -> asio::awaitable<ReviewerModelResolveResponseV1> { co_return HandleResolveReviewerModel(request, resolve); };
  }
  if (config) {
    slots.probe_borrow_source = [config](std::string directory) -> asio::awaitable<BorrowProbeResult> {
      co_return HandleProbeBorrowSource(BorrowAuthorizer(*config), directory);
    };
  }
}

}  // namespace drav
