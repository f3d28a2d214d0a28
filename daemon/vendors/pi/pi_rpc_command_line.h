#pragma once

// The command side of one `pi --mode rpc` child: the ids "drav-N" of the
// commands this daemon sends, the writing of each line, and the commands
// still waiting for their response. Loop-only.

#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "core/process/line_protocol_child.h"
#include "daemon/vendors/pi/pi_rpc.h"
#include "daemon/vendors/pi/pi_rpc_runtime_state.h"

namespace drav {

class PiRpcCommandLine {
 public:
  // Writes end when `lifetime` is cancelled.
  PiRpcCommandLine(boost::asio::any_io_executor executor, LineProtocolChild& child, const CancelSource& lifetime,
                   const Logger& logger, const std::string& agent_id)
      : child_(child), lifetime_(lifetime), logger_(logger), agent_id_(agent_id), pending_(std::move(executor)) {}

  std::string NextId() { return pending_.NextId(); }
  // The response to the command of `id`; see PiPendingCommands.
  Completion<PiRpcFrame> Register(const std::string& id) { return pending_.Register(id); }
  void Erase(const std::string& id) { pending_.Erase(id); }
  boost::asio::awaitable<Result<void>> WriteAsync(std::string line);
  // Hands a response frame to the command of its id.
  void Complete(const PiRpcFrame& response);
  // Fails every waiting command, and every later one at once.
  void Close() { pending_.Close(); }

 private:
  LineProtocolChild& child_;
  const CancelSource& lifetime_;
  const Logger logger_;
  const std::string& agent_id_;
  PiPendingCommands pending_;
};

}  // namespace drav
