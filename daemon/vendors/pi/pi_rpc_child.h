#pragma once

// The `pi --mode rpc` child: a line-protocol child whose log lines name it
// "Pi RPC".

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "core/process/line_protocol_child.h"
#include "core/process/process_spawn.h"

namespace drav {

inline constexpr std::string_view kPiRpcProtocol = "Pi RPC";

// Starts `request` (its stdin on a pipe). The error is the system's reason
// it could not start.
inline Result<std::unique_ptr<LineProtocolChild>> StartPiRpcChild(const boost::asio::any_io_executor& executor,
                                                                  SpawnRequest request, const Clock& clock,
                                                                  Logger logger) {
  return LineProtocolChild::Start(executor, std::move(request), clock, std::move(logger), std::string(kPiRpcProtocol));
}

}  // namespace drav
