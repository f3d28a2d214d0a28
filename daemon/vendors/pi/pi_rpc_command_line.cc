#include "daemon/vendors/pi/pi_rpc_command_line.h"

namespace drav {

namespace {

constexpr LogMessage kPiLogUnmatched{1236089056, LogLevel::kDebug, "",
                                     "Pi: response {Id} matched no in-flight command (agentId={AgentId})."};
constexpr LogMessage kPiLogUncorrelated{750739026, LogLevel::kDebug, "",
                                        "Pi: dropped an uncorrelated response frame (agentId={AgentId})."};

}  // namespace

boost::asio::awaitable<Result<void>> PiRpcCommandLine::WriteAsync(std::string line) {
  co_return co_await child_.WriteLineAsync(line, lifetime_.Token());
}

void PiRpcCommandLine::Complete(const PiRpcFrame& response) {
  if (!response.id || response.id->empty()) {
    logger_.Log(kPiLogUncorrelated, agent_id_);
    return;
  }
  if (!pending_.Complete(*response.id, response)) logger_.Log(kPiLogUnmatched, *response.id, agent_id_);
}

}  // namespace drav
