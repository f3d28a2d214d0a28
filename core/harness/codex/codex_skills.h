#pragma once

// A hosted Codex agent's skills, offered to the server as the agent's
// commands: the result of the app-server's "skills/list" in any of its
// three shapes (groups under "data", skills under "data", either under
// "skills").

#include <vector>

#include "core/contracts/agent_lifecycle_records.h"
#include "core/json/values.h"

namespace drav {

struct CodexSkills {
  // In result order; empty for a result that is no object.
  static std::vector<HostedAgentCommand> Extract(const json::JsonElement& result);
  // Appends the skill unless it is no object, is disabled (false) or has
  // no name that is a text and not blank. Duplicate names are kept.
  static void Add(std::vector<HostedAgentCommand>& commands, const json::JsonElement& skill);
};

}  // namespace drav
