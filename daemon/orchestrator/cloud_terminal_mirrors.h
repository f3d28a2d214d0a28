#pragma once

// The live set of the agents' cloud terminal mirrors: a mirror is started
// for an agent the server sees that has a terminal, leaves the set when it
// is stopped, and all are stopped once at disposal (no mirror starts after
// that). Re-registration looks an agent's mirror up here.
//
// Loop-only. It relies on the mirror factory outliving it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <set>
#include <string>

#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"

namespace drav {

class CloudTerminalSink;

class CloudTerminalMirrors {
 public:
  explicit CloudTerminalMirrors(ITerminalMirrors& mirrors) : mirrors_(mirrors) {}

  // None for a server-silent agent, an agent without a terminal, after
  // disposal, or when the factory gives the agent no mirror.
  std::shared_ptr<CloudTerminalSink> TryStart(AgentInstance& agent);
  void Remove(const std::shared_ptr<CloudTerminalSink>& sink) { live_.erase(sink); }
  // The live mirror of `agent_id`, if any.
  std::shared_ptr<CloudTerminalSink> MirrorOf(const std::string& agent_id) const;
  // Stops every live mirror at once and refuses new ones.
  boost::asio::awaitable<void> CloseAsync();

 private:
  ITerminalMirrors& mirrors_;
  std::set<std::shared_ptr<CloudTerminalSink>> live_;
  bool closed_ = false;
};

}  // namespace drav
