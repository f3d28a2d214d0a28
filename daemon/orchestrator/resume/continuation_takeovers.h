#pragma once

// The takeover of an interrupted agent's earlier session by the agent that
// continues its work: once the new agent's own session is known and
// recorded, the takeover engine moves the earlier session's work items,
// plans and loose ends to it on the server. Runs detached, bounded by the
// daemon's shutdown. Loop-only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/logging/log.h"
#include "core/resume/session_takeover.h"

namespace drav {

class AgentInstance;
class ITakeoverServer;

class ContinuationTakeovers {
 public:
  static constexpr LogMessage kLogContinueTakeover{
      13185, LogLevel::kInformation, "LogContinueTakeover",
      "Continue: agent {AgentId} session {Current} took over {Previous}: {Outcome}"};
  static constexpr LogMessage kLogContinueTakeoverFailed{13186, LogLevel::kWarning, "LogContinueTakeoverFailed",
                                                         "Continue: agent {AgentId} could not take over session {Previous}"};

  ContinuationTakeovers(boost::asio::any_io_executor executor, ITakeoverServer& server, const Clock& clock,
                        CancelToken shutdown, Logger logger);

  // Notes `earlier` (when given) as the session the agent still has to take
  // over, and starts the takeover once the agent's own session is known and
  // its transcript recorded; a later call (from session discovery) tries
  // again.
  void Start(const std::shared_ptr<AgentInstance>& agent, std::optional<std::string> earlier);
  boost::asio::awaitable<void> TakeOverAsync(std::string agent_id, std::string earlier, std::string current,
                                             CancelToken cancel);

  // The log's outcome text of a takeover result.
  static std::string OutcomeText(const TakeoverResult& result);

 private:
  boost::asio::any_io_executor executor_;
  ITakeoverServer& server_;
  const Clock& clock_;
  CancelToken shutdown_;
  Logger logger_;
};

}  // namespace drav
