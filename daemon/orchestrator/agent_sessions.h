#pragma once

// The session ids a hosted agent is known by, and the sessions its person
// disabled: a disabled session gets no session end, no live shutdown report
// and no title work.
//
// Loop-only (it reads the agent table). DisabledAgentSessions relies on the table
// outliving it.

#include <optional>
#include <string>
#include <string_view>

#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/title_hooks.h"

namespace drav {

// Its own session id, the vendor's, the resumed one, its ACP session's when
// the runtime is a transcript source, and those its transcript moved to.
AgentSessionFacts SessionFactsOf(const AgentInstance& agent);

// Whether an agent in `table` runs the session `session_id` or the process
// `pid`.
bool HostsSession(const AgentTable& table, std::string_view session_id, int pid);

class DisabledAgentSessions {
 public:
  // `config_root` empty: no marker can exist.
  DisabledAgentSessions(const AgentTable& table, std::string config_root)
      : table_(table), config_root_(std::move(config_root)) {}

  // Whether `session_id`, or any session of the agent `agent_id` in the
  // table, is one its person disabled (a marker under the configuration
  // root). The server connection sends no session end and no live shutdown
  // report for such an agent.
  bool RanDisabledSession(std::string_view agent_id, std::optional<std::string_view> session_id) const;

 private:
  const AgentTable& table_;
  std::string config_root_;
};

}  // namespace drav
