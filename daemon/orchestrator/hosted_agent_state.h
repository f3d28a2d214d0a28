#pragma once

// What the daemon holds of its hosted agents, made before the hub link and
// the orchestrator so that both read the one state: the agent table, the
// launches in admission that are not in the table yet, the command lane
// once the orchestrator published it, the run's epoch and the sessions
// their people disabled; and who follows a registration on the hub (the
// orchestrator, from its construction to its destruction, registers the
// agents again and reports their status).
//
// Loop-only, like the table.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/shared.h"
#include "daemon/hub/command_lane.h"
#include "daemon/orchestrator/agent_sessions.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/launch_tracking.h"

namespace drav {

// What follows the daemon's registration on the hub.
class IRegistrationFollower {
 public:
  virtual ~IRegistrationFollower() = default;
  // Registers every live agent again; completes when done.
  virtual boost::asio::awaitable<void> ReRegisterAgentsAsync() = 0;
  // Starts one daemon status report without waiting for it.
  virtual void AfterRegistration() = 0;
};

// The followers of the registration, each told in the order it came; none
// before the orchestrator is built.
class RegistrationFollowers {
 public:
  void Follow(IRegistrationFollower& follower) { followers_.push_back(&follower); }
  void Unfollow(IRegistrationFollower& follower);

  boost::asio::awaitable<void> ReRegisterAgentsAsync();
  void AfterRegistration();

 private:
  std::vector<IRegistrationFollower*> followers_;
};

class HostedAgentState {
 public:
  // `config_root` empty: no disabled-session marker can exist.
  HostedAgentState(Shared<AgentTable> table, std::string epoch, std::string config_root)
      : table_(std::move(table)), epoch_(std::move(epoch)), sessions_(*table_, std::move(config_root)) {}
  HostedAgentState(const HostedAgentState&) = delete;
  HostedAgentState& operator=(const HostedAgentState&) = delete;

  AgentTable& Table() { return *table_; }
  const AgentTable& Table() const { return *table_; }
  // The table as the parts that must not keep it alive see it.
  std::weak_ptr<const AgentTable> TableView() const { return std::shared_ptr<AgentTable>(table_); }
  const std::string& Epoch() const { return epoch_; }

  // Launch admission's: the launches shown in the status until their agent
  // is in the table.
  std::map<std::string, PendingLaunch>& Pending() { return pending_; }
  const std::map<std::string, PendingLaunch>& Pending() const { return pending_; }

  // The orchestrator's published command lane; none until published.
  std::shared_ptr<ICommandLane>& PublishedLane() { return published_lane_; }
  std::shared_ptr<ICommandLane> Processor() const { return published_lane_; }

  const DisabledAgentSessions& Sessions() const { return sessions_; }
  RegistrationFollowers& Followers() { return followers_; }

 private:
  Shared<AgentTable> table_;
  std::string epoch_;
  std::map<std::string, PendingLaunch> pending_;
  // Optional: none until the command lane is published.
  std::shared_ptr<ICommandLane> published_lane_;
  DisabledAgentSessions sessions_;
  RegistrationFollowers followers_;
};

}  // namespace drav
