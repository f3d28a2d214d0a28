#pragma once

// The server's stops: a sequenced stop (StopAgentV2) runs in its place on
// the published command lane, an unsequenced one is queued on it; before the
// lane is published a stop runs inline, holding an inline slot so that the
// lane starts after it. Either way the stop itself is the end of a run's;
// a launch of the agent that is still starting its program beside the lane
// is cancelled first, and the stop waits for it to settle.
//
// Loop-only. It relies on the lane and the run end outliving it.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/contracts/agent_control_records.h"
#include "core/contracts/command_ack_records.h"
#include "core/logging/log.h"
#include "daemon/hub/command_lane.h"

namespace drav {

class AgentRunEnd;
class ILaunchLane;
class LaunchAdmission;

class ServerStops {
 public:
  ServerStops(ILaunchLane& lane, LaunchAdmission& admission, AgentRunEnd& run_end, Logger logger);

  boost::asio::awaitable<void> HandleStopAgentV2(StopAgentV2 command);
  boost::asio::awaitable<void> HandleUnsequencedStopAgent(std::string agent_id);

 private:
  boost::asio::awaitable<Result<CommandOutcome>> StopExecutedAsync(std::string agent_id);
  boost::asio::awaitable<void> RunQueuedStop(std::string agent_id);
  boost::asio::awaitable<void> StopAsync(std::string agent_id);

  ILaunchLane& lane_;
  LaunchAdmission& admission_;
  AgentRunEnd& run_end_;
  Logger logger_;
};

}  // namespace drav
