#pragma once

// Terminal steering: the terminal sessions attached through the steering
// plug-in, and the steering socket with its routes and the switch that
// binds it while steering is on.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/shared.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/hosted_agents_builder.h"
#include "daemon/host/hub_link_builder.h"
#include "daemon/host/made_parts.h"
#include "daemon/host/permissions_builder.h"
#include "daemon/steering/mod_attachments.h"

namespace drav {

class AgentTable;
class SteeringEndpoint;
class SteeringRoutes;
class SteeringSwitch;

// The orchestrator's hosted sessions, for the attachment registry that is
// built before it: once its table is gone, no session is hosted.
class OrchestratorHostedSessions final : public IHostedSessionCheck {
 public:
  explicit OrchestratorHostedSessions(std::weak_ptr<const AgentTable> agents) : agents_(std::move(agents)) {}
  bool Hosts(const std::string& canonical_session, int pid) const override;

 private:
  std::weak_ptr<const AgentTable> agents_;
};

struct Steering {
  Shared<OrchestratorHostedSessions> hosted_sessions;
  // Built before the orchestrator, which registers its attachments again
  // after each reconnect; started when built.
  Shared<ModAttachments> attachments;
  std::shared_ptr<SteeringRoutes> routes;
  std::shared_ptr<SteeringEndpoint> endpoint;
  std::shared_ptr<SteeringSwitch> steering_switch;
  // Stops the attachments' sweep and writes with the daemon; binds the
  // steering socket while steering is on, from start to stop.
  Shared<IHostedService> attachments_service;
  Shared<IHostedService> switch_service;
  DRAV_MADE_PARTS(hosted_sessions, attachments, routes, endpoint, steering_switch, attachments_service, switch_service)
};

// The attachments are kept in `agents`' attachment state; a session in its
// table is never attached.
Steering BuildSteering(boost::asio::any_io_executor executor, const DaemonConfig& config, const HubLink& hub,
                       const PermissionsAndPolicy& permissions, const HostedAgents& agents);

}  // namespace drav
