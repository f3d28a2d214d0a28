#pragma once

// Answers the dialogs of one Pi child: each waits for the server's bind of
// the session (and no longer than the dialog's own "timeout"), asks a
// person through the interaction route, and writes the answer, or the
// cancellation when nobody answered. Loop-only.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/logging/log.h"
#include "daemon/vendors/pi/pi_rpc.h"
#include "daemon/vendors/pi/pi_rpc_command_line.h"
#include "daemon/vendors/pi/pi_rpc_handshake.h"

namespace drav {

class IAcpInteractionRoute;

class PiDialogAnswers {
 public:
  // `handshake` tells the session the dialogs belong to.
  PiDialogAnswers(const boost::asio::any_io_executor& executor, IAcpInteractionRoute& route, PiRpcCommandLine& commands,
                  const PiSessionHandshake& handshake, const Clock& clock, const CancelSource& lifetime,
                  const Logger& logger, const std::string& agent_id)
      : route_(route),
        commands_(commands),
        handshake_(handshake),
        clock_(clock),
        lifetime_(lifetime),
        logger_(logger),
        agent_id_(agent_id),
        bound_(executor) {}

  // Whether the server bound the session; only the first call counts.
  void ServerBindSettled(bool bound) { bound_.TrySet(bound); }
  // Answers the extension_ui_request `request`.
  boost::asio::awaitable<void> AnswerAsync(PiRpcFrame request);

 private:
  IAcpInteractionRoute& route_;
  PiRpcCommandLine& commands_;
  const PiSessionHandshake& handshake_;
  const Clock& clock_;
  const CancelSource& lifetime_;
  const Logger logger_;
  const std::string& agent_id_;
  Completion<bool> bound_;
};

}  // namespace drav
