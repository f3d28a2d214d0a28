#pragma once

// Input the server sends to a flow participant while it is being resumed:
// kept in arrival order, at most kLimit per agent, and handed back once the
// participant is back (or dropped when it is not). Once a queue exists it
// takes every later command of its agent too, so nothing overtakes what is
// held. Thread-safe; a command is taken out under the lock before it is
// delivered, so a release and a drop never hand out the same command.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts/agent_control_records.h"
#include "daemon/orchestrator/steering/orchestrator_steering.h"

namespace drav {

class HeldInput {
 public:
  static constexpr size_t kLimit = 8;

  // `awaited`: the agent is a participant being resumed that is not back
  // yet. kNotHeld: deliver as usual; kQueueFull: report it dropped.
  ResumeHold TryHold(const SendInputCommand& command, bool awaited);
  // The oldest held command; none (and the queue is gone) when it is empty.
  std::optional<SendInputCommand> TakeOldest(const std::string& agent_id);
  // Every held command of the agent, oldest first; the queue is gone.
  std::vector<SendInputCommand> TakeAll(const std::string& agent_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<SendInputCommand>> queues_;
};

}  // namespace drav
