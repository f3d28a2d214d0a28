#pragma once

// The identity handshake of one `pi --mode rpc` child: get_state
// "init-state", the first line Pi reads, answered within the deadline with
// the session's id, file and model; then the command list (get_commands)
// for the runtime's subscriber. SessionReady completes with the outcome.
// Loop-only.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "daemon/acp/runtime/acp_activity.h"
#include "daemon/runtimes/hosted_agent_commands_relay.h"
#include "daemon/vendors/pi/pi_rpc.h"
#include "daemon/vendors/pi/pi_rpc_command_line.h"
#include "daemon/vendors/pi/pi_rpc_runtime_state.h"

namespace drav {

// What the handshake works with, all owned by the runtime.
struct PiHandshakeParts {
  PiRpcCommandLine& commands;
  const Clock& clock;
  const CancelSource& lifetime;
  const Logger& logger;
  IAcpActivity& activity;
  PiTurnState& turn;
  // Runs the command list once the session is known.
  TaskScope& tasks;
  // False for a reviewer, which lists no commands.
  bool publishes_commands = true;
};

class PiSessionHandshake {
 public:
  static constexpr std::string_view kStateId = "init-state";

  PiSessionHandshake(const boost::asio::any_io_executor& executor, PiHandshakeParts parts, const std::string& agent_id,
                     std::chrono::nanoseconds deadline)
      : parts_(parts),
        agent_id_(agent_id),
        deadline_(deadline),
        ready_(executor),
        written_(executor),
        finished_(executor) {}

  // Ends WaitFinished, whatever the outcome.
  boost::asio::awaitable<void> RunAsync();
  // The child ended: fails Ready when it has not completed yet and ends
  // WaitWritten.
  void SessionEnded();

  Completion<Done> Ready() const { return ready_; }
  // True once get_state was handed to the writer (or the session ended), so
  // that a prompt sent right after construction comes after it.
  boost::asio::awaitable<bool> WaitWritten(CancelToken cancel) { return written_.Wait(cancel); }
  // True once RunAsync ended; a cancelled wait answers false.
  boost::asio::awaitable<bool> WaitFinished(CancelToken cancel) {
    return finished_.Wait(cancel, Event::AsioCancellation::kIgnored);
  }
  const std::optional<std::string>& SessionId() const { return session_id_; }
  const std::optional<std::string>& SessionFile() const { return session_file_; }
  const std::optional<std::string>& ReportedModel() const { return reported_model_; }
  void OnCommandsAvailable(Shared<IHostedAgentCommandsListener> listener) { relay_.Subscribe(std::move(listener)); }

 private:
  void Apply(const PiRpcFrame& response);
  void Fault(std::string message, std::optional<Error> cause = std::nullopt);
  boost::asio::awaitable<void> PublishCommandsAsync();

  const PiHandshakeParts parts_;
  const std::string& agent_id_;
  const std::chrono::nanoseconds deadline_;
  Completion<Done> ready_;
  Event written_;
  Event finished_;
  std::optional<std::string> session_id_;
  std::optional<std::string> session_file_;
  std::optional<std::string> reported_model_;
  HostedAgentCommandsRelay relay_;
};

}  // namespace drav
