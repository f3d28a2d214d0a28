#pragma once

// The server's commands for attached sessions, taken before the
// orchestrator sees them: the agents the server addresses there are not
// hosted.

#include <string>

#include "core/contracts/agent_control_records.h"

namespace drav {

class IAttachedCommands {
 public:
  virtual ~IAttachedCommands() = default;
  // False when the agent is not attached: the command is the orchestrator's.
  virtual bool TakeInput(const SendInputCommand& command) = 0;
  virtual bool Stop(const std::string& agent_id) = 0;
};

}  // namespace drav
