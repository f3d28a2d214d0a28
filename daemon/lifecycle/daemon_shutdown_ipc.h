#pragma once

// Stop and relaunch requests of the control socket (a Shutdown frame). A
// request may be refused while an evaluation or a launch in admission runs
// (when idle), or held until every interactive agent is at a turn boundary
// (a final stop at a turn boundary: "queued:<seconds>" first, "stopping"
// once it goes ahead, withdrawn when the client hangs up meanwhile). It then
// records whether agents are ended or kept for the next daemon, and stops
// the daemon or asks the restart coordinator for an immediate relaunch.

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "daemon/lifecycle/restart_coordinator.h"
#include "daemon/lifecycle/restart_strategies.h"

namespace drav {

struct ControlConnection;

class DaemonShutdownIpc {
 public:
  static constexpr std::string_view kStopReasonPrefix = "a local stop request (agents=";

  // `end_agents_on_shutdown` is the one value the agents' teardown reads:
  // true ends the agents and withdraws their resume entries, false keeps
  // them for the next daemon.
  DaemonShutdownIpc(RestartCoordinator& coordinator, std::shared_ptr<std::atomic<bool>> end_agents_on_shutdown,
                    RestartHost host, Logger logger);

  // Serves one request, from its frame's text.
  boost::asio::awaitable<void> HandleAsync(std::string text, std::shared_ptr<ControlConnection> connection,
                                           CancelToken token);

 private:
  // True when the stop may go ahead, false when the client withdrew it;
  // "cancelled" when `token` was.
  boost::asio::awaitable<Result<bool>> WaitForTurnBoundaryAsync(std::shared_ptr<ControlConnection> connection,
                                                                CancelToken token);

  RestartCoordinator& coordinator_;
  std::shared_ptr<std::atomic<bool>> end_agents_;
  RestartHost host_;
  Logger logger_;
};

}  // namespace drav
