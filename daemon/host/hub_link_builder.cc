#include "daemon/host/hub_link_builder.h"

#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "core/base/shared.h"
#include "core/http/brindaval_http_services.h"
#include "daemon/host/daemon_http_services.h"
#include "daemon/host/daemon_recorder_wiring.h"
#include "daemon/hub/agent_run_event_pump.h"
#include "daemon/hub/repo_store_watcher.h"
#include "daemon/orchestrator/local/local_agent_control.h"

namespace drav {
namespace {

// Posts the queued agent-run events. The HTTP client is built when the
// service starts, so composing the daemon reaches no server; until then it
// posts nothing: a direct post fails, there is no loop to wait for and
// nothing to dispose.
class AgentRunEventService final : public BackgroundService, public IAgentRunEventPoster {
 public:
  AgentRunEventService(boost::asio::any_io_executor executor, std::shared_ptr<ServiceCollection> services,
                       Shared<HubLinkCredentials> credentials, Shared<AgentRunEventQueue> queue, std::string server_url)
      : BackgroundService(std::move(executor)),
        services_(std::move(services)),
        credentials_(std::move(credentials)),
        queue_(std::move(queue)),
        server_url_(std::move(server_url)) {}
  std::string_view Name() const override { return "AgentRunEventPump"; }

  boost::asio::awaitable<Result<void>> PostDirectAsync(std::string agent_id, AgentRunEvent event) override {
    if (!pump_) co_return Error::Make(ErrorReason::kInvalidOperation, "no poster of agent-run events is set");
    co_return co_await pump_->PostDirectAsync(std::move(agent_id), std::move(event));
  }
  boost::asio::awaitable<void> WaitStoppedAsync() override {
    if (pump_) co_await pump_->WaitStoppedAsync();
  }
  void Dispose() override {
    if (pump_) pump_->Dispose();
  }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override {
    pump_ = std::make_shared<AgentRunEventPump>(
        *queue_, server_url_,
        credentials_->AgentRunEventClient(services_->Get<HttpClientFactory>()->Make(kAnonymousClientName)),
        credentials_->credential_source(), SystemClock(),
        LoggerFactory::Instance().CreateLogger("drav.Hub.AgentRunEventQueue"));
    co_await pump_->RunAsync(stopping);
  }

 private:
  std::shared_ptr<ServiceCollection> services_;
  Shared<HubLinkCredentials> credentials_;
  Shared<AgentRunEventQueue> queue_;
  std::string server_url_;
  std::shared_ptr<AgentRunEventPump> pump_;
};

// Sends the daemon's repositories again when they change on disk.
class RepoStoreWatcherService final : public BackgroundService {
 public:
  RepoStoreWatcherService(boost::asio::any_io_executor executor, std::shared_ptr<ServerConnection> connection)
      : BackgroundService(std::move(executor)), watcher_(std::move(connection), SystemClock()) {}
  std::string_view Name() const override { return "RepoStoreWatcher"; }

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override { co_await watcher_.RunAsync(stopping); }

 private:
  RepoStoreWatcher watcher_;
};

}  // namespace

boost::asio::awaitable<Result<CredentialState>> RegisteredCredentials::ResolveAsync(CancelToken cancel) {
  Result<CredentialState> state = co_await services_->Get<ICredentialSource>()->ResolveAsync(std::move(cancel));
  Observe(state);
  co_return state;
}

boost::asio::awaitable<Result<CredentialState>> RegisteredCredentials::RotateAsync(std::optional<std::string> rejected,
                                                                                   CancelToken cancel) {
  Result<CredentialState> state =
      co_await services_->Get<ICredentialSource>()->RotateAsync(std::move(rejected), std::move(cancel));
  Observe(state);
  co_return state;
}

void RegisteredCredentials::Observe(const Result<CredentialState>& state) {
  if (!state) return;
  if (std::shared_ptr<LocalAgentControl> observer = observer_.lock()) observer->ObserveCredential(*state);
}

HubLink BuildHubLink(boost::asio::io_context& loop, const DaemonConfig& config,
                     Shared<DaemonStatusNotifier> status_notifier, const HostedAgents& agents,
                     Shared<const IHeadlessVendorSource> headless_vendors, ProfileOverrides overrides,
                     MachineAuth machine) {
  const boost::asio::any_io_executor executor = loop.get_executor();
  auto services = std::make_shared<ServiceCollection>();
  services->AddInstance(Unowned(loop));
  std::optional<std::string> client_secret = machine.client_secret;
  AddDaemonHttp(*services, *config.paths.config_root, config, std::move(overrides), std::move(machine));
  // The connection's bearer comes from the process's credential source.
  Shared<RegisteredCredentials> registered = MakeShared<RegisteredCredentials>(services);
  Shared<HubLinkCredentials> credentials = MakeShared<HubLinkCredentials>(
      config, SystemClock(), LoggerFactory::Instance().CreateLogger("drav.Hub.ServerConnection"), status_notifier,
      registered);
  // The connection's reports queue the agent-run events; the service drains
  // the queue and posts the shutdown report's events straight to the server.
  Shared<AgentRunEventQueue> run_events = MakeShared<AgentRunEventQueue>();
  Shared<AgentRunEventService> run_event_service =
      MakeShared<AgentRunEventService>(executor, services, credentials, run_events, config.hub.server_url);
  Shared<PublishedAccountsSnapshot> published_accounts = MakeShared<PublishedAccountsSnapshot>();
  // The hosted agents' readings; the orchestrator, once built, follows the
  // registrations.
  auto registration_source =
      std::make_shared<HostedAgentRegistrationSource>(*published_accounts, *agents.readings, agents.state->Followers());
  auto connection = std::make_shared<ServerConnection>(
      executor, config, status_notifier, *registration_source, *registration_source, std::move(headless_vendors),
      SystemClock(), std::move(credentials), ServerRunEvents{run_events, run_event_service});
  // A changed sign-in restarts the recording hub link, which takes its
  // bearer and its refusal report from the same source.
  auto recording_sign_in = std::make_shared<RecordingHubSignIn>(
      connection->credentials().credential_source(), LoggerFactory::Instance().CreateLogger("drav.Hub.RecordingHub"));
  connection->Observe(recording_sign_in);
  Shared<IHostedService> repo_store_service = MakeShared<RepoStoreWatcherService>(executor, connection);
  return HubLink{.services = std::move(services),
                 .status_notifier = status_notifier,
                 .capability_requests = MakeShared<CapabilityRefreshRequests>(executor),
                 .credentials = std::move(registered),
                 .published_accounts = std::move(published_accounts),
                 .registration_source = std::move(registration_source),
                 .connection = std::move(connection),
                 .recording_sign_in = std::move(recording_sign_in),
                 .run_event_service = std::move(run_event_service),
                 .repo_store_service = std::move(repo_store_service),
                 .client_secret = std::move(client_secret)};
}

}  // namespace drav
