#pragma once

// The server's commands and requests as the connection receives them: each
// command handed to every subscriber in turn (server_commands.h), each
// request answered by its service (server_request_answerers.h), and the
// relayed decisions completing their pending prompts. The handlers hold the
// connection weakly: the hub client belongs to it, and its tasks may outlive
// it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/shared.h"
#include "core/logging/log.h"
#include "core/signalr/hub_connection.h"
#include "daemon/hub/server_commands.h"
#include "daemon/hub/server_request_answerers.h"

namespace drav {

class IHubCalls;
class RelayClient;

class ServerCommandRouter {
 public:
  static constexpr LogMessage kLogHandlerThrew{256108671, LogLevel::kError, "LogHandlerThrew",
                                               "Hub method '{Method}' handler threw — invocation dropped"};
  static constexpr LogMessage kLogArgumentsDoNotBind{
      1150959495, LogLevel::kWarning, "LogArgumentsDoNotBind",
      "Hub method '{Method}': arguments do not bind — invocation dropped ({Reason})"};

  // `connection` owns the router and `relays`.
  ServerCommandRouter(IHubCalls& connection, RelayClient& relays) : connection_(connection), relays_(relays) {}

  // Subscribe before the handlers are installed: the subscribers decide
  // what the registration advertises.
  void SubscribeAgentCommands(Shared<IServerAgentCommands> subscriber) {
    agent_command_subscribers_.push_back(std::move(subscriber));
  }
  void SubscribeSteering(Shared<IServerSteeringCommands> subscriber) {
    steering_subscribers_.push_back(std::move(subscriber));
  }
  bool HasAgentCommandSubscriber() const { return !agent_command_subscribers_.empty(); }
  bool HasSteeringSubscriber() const { return !steering_subscribers_.empty(); }

  // Installs the handlers of every command and request on `hub`, once; the
  // requests are answered by `answerers` from then on.
  void Install(signalr::HubConnection& hub, ServerRequestAnswerers answerers);

 private:
  void InstallCommands(signalr::HubConnection& hub);
  void InstallRequests(signalr::HubConnection& hub);
  // The steps of InstallRequests: the steering commands, the status
  // requests, the requests the answerers answer, the relayed decisions.
  void InstallSteering(signalr::HubConnection& hub);
  void InstallStatusRequests(signalr::HubConnection& hub);
  void InstallAnswers(signalr::HubConnection& hub);
  // The steps of InstallAnswers: the requests of each answerer.
  void InstallEvaluationAnswers(signalr::HubConnection& hub, const std::weak_ptr<IHubCalls>& weak);
  void InstallHeadlessPromptAnswers(signalr::HubConnection& hub, const std::weak_ptr<IHubCalls>& weak);
  void InstallLocalSourceAnswers(signalr::HubConnection& hub, const std::weak_ptr<IHubCalls>& weak);
  // Answers `method` on its own task with `answer(router, argument)`, the
  // argument read as an `Argument`.
  template <typename Argument, typename Answer>
  void AnswerOnOwnTask(signalr::HubConnection& hub, std::weak_ptr<IHubCalls> weak, std::string method, Answer answer);
  void InstallResolutions(signalr::HubConnection& hub);
  // Logs that `method`'s arguments do not bind, and why.
  void LogUnbound(std::string_view method, std::string_view message);
  // Runs `raise` for a guarded command: a failure is logged with `method`.
  boost::asio::awaitable<void> Guarded(std::string_view method, std::function<boost::asio::awaitable<void>()> raise);

  IHubCalls& connection_;
  RelayClient& relays_;
  std::vector<std::shared_ptr<IServerAgentCommands>> agent_command_subscribers_;
  std::vector<std::shared_ptr<IServerSteeringCommands>> steering_subscribers_;
  // Set by Install, before the handlers that read it exist.
  std::optional<ServerRequestAnswerers> answerers_;
};

}  // namespace drav
