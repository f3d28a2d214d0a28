#include "daemon/host/steering_builder.h"

#include <unistd.h>

#include "daemon/orchestrator/owner/agent_orchestrator.h"
#include "daemon/steering/claude/attached_report_hub.h"
#include "daemon/steering/steering_endpoint.h"
#include "daemon/steering/steering_routes.h"
#include "daemon/steering/steering_switch.h"

namespace drav {
namespace {

class ModAttachmentsService final : public IHostedService {
 public:
  explicit ModAttachmentsService(std::shared_ptr<ModAttachments> attachments) : attachments_(std::move(attachments)) {}
  std::string_view Name() const override { return "ModAttachments"; }
  boost::asio::awaitable<void> StartAsync(CancelToken) override { co_return; }
  boost::asio::awaitable<void> StopAsync() override { co_await attachments_->StopAsync(); }

 private:
  std::shared_ptr<ModAttachments> attachments_;
};

class SteeringSwitchService final : public IHostedService {
 public:
  explicit SteeringSwitchService(std::shared_ptr<SteeringSwitch> steering) : steering_(std::move(steering)) {}
  std::string_view Name() const override { return "SteeringSwitch"; }
  boost::asio::awaitable<void> StartAsync(CancelToken stopping) override { co_await steering_->StartAsync(stopping); }
  boost::asio::awaitable<void> StopAsync() override { co_await steering_->StopAsync(CancelToken()); }

 private:
  std::shared_ptr<SteeringSwitch> steering_;
};

}  // namespace

bool OrchestratorHostedSessions::Hosts(const std::string& canonical_session, int pid) const {
  const std::shared_ptr<const AgentTable> live = agents_.lock();
  return live && HostsSession(*live, canonical_session, pid);
}

Steering BuildSteering(boost::asio::any_io_executor executor, const DaemonConfig& config, const HubLink& hub,
                       const PermissionsAndPolicy& permissions, const HostedAgents& agents) {
  // A session the daemon hosts itself is never attached.
  Shared<OrchestratorHostedSessions> hosted_sessions =
      MakeShared<OrchestratorHostedSessions>(agents.state->TableView());
  Shared<ModAttachments> attachments = MakeShared<ModAttachments>(
      executor, agents.attachment_state, MakeShared<HubAttachedReports>(hub.connection), hosted_sessions,
      ModAttachmentStore(config.paths.store->SteeringAttachmentsPath(config.hub.name), SystemClock(),
                         LoggerFactory::Instance().CreateLogger("drav.Steering.ModAttachmentStore")),
      *permissions.consent_store, SystemClock(), hub.status_notifier,
      LoggerFactory::Instance().CreateLogger("drav.Steering.ModAttachments"));
  attachments->Start();
  auto routes = std::make_shared<SteeringRoutes>(*attachments);
  auto endpoint = std::make_shared<SteeringEndpoint>(
      executor, config.paths.store->SteeringSocketPath(config.hub.name), *routes, SystemClock(),
      LoggerFactory::Instance().CreateLogger("drav.Steering.SteeringEndpoint"), ::geteuid());
  auto steering_switch = std::make_shared<SteeringSwitch>(executor, *permissions.consent_store, *endpoint, *attachments,
                                                          SystemClock(), SteeringSwitch::Options{});
  Shared<IHostedService> attachments_service = MakeShared<ModAttachmentsService>(attachments);
  Shared<IHostedService> switch_service = MakeShared<SteeringSwitchService>(steering_switch);
  return Steering{.hosted_sessions = std::move(hosted_sessions),
                  .attachments = std::move(attachments),
                  .routes = std::move(routes),
                  .endpoint = std::move(endpoint),
                  .steering_switch = std::move(steering_switch),
                  .attachments_service = std::move(attachments_service),
                  .switch_service = std::move(switch_service)};
}

}  // namespace drav
