#include "core/http/brindaval_http_services.h"

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/config/local_endpoints.h"
#include "core/http/brindaval_server.h"
#include "core/http/curl_transport.h"
#include "core/http/local_destination_handler.h"
#include "core/http/observation_header_handler.h"
#include "core/http/server_version_store.h"
#include "core/http/team_resource_clients.h"
#include "core/async/clock.h"

namespace drav {
namespace {

namespace asio = boost::asio;

enum class Step {
  kServerVersionCapture,
  kObservationHeaders,
  kLocalDestination,           // redirects reach the caller
  kLocalDestinationFollowing,  // redirects are followed hop by hop
};

struct NamedClient {
  std::string_view name;
  std::vector<Step> steps;  // outermost first
  TransportOptions transport;
};

// Automatic redirects are off everywhere: LocalDestinationHandler decides.
TransportOptions ServerTransport() { return {}; }

TransportOptions AnonymousTransport() {
  TransportOptions options;
  options.pooled_connection_lifetime.reset();
  return options;
}

TransportOptions BearerTransport() {
  TransportOptions options = AnonymousTransport();
  options.decompress = false;
  return options;
}

TransportOptions LoopbackTransport(std::chrono::milliseconds timeout) {
  TransportOptions options = BearerTransport();
  options.use_proxy = false;
  options.request_timeout = timeout;
  return options;
}

// Not the server: no decompression, no connection age limit.
TransportOptions IdentityServiceTransport() {
  TransportOptions options;
  options.decompress = false;
  options.pooled_connection_lifetime.reset();
  return options;
}

// The 401 recovery handler, not built yet, belongs between the observation
// headers and the local-destination check of the three authenticated lanes.
const std::vector<NamedClient>& NamedClients() {
  using enum Step;
  static const std::vector<NamedClient> kClients = {
      {kBackgroundClientName,
       {kServerVersionCapture, kObservationHeaders, kLocalDestinationFollowing},
       ServerTransport()},
      {kHookClientName, {kServerVersionCapture, kObservationHeaders, kLocalDestinationFollowing}, ServerTransport()},
      {kMemoryClientName, {kLocalDestination, kServerVersionCapture, kObservationHeaders}, ServerTransport()},
      {kAnonymousClientName, {kObservationHeaders, kLocalDestinationFollowing}, AnonymousTransport()},
      {kLoopbackClientName, {}, LoopbackTransport(TransportOptions{}.request_timeout)},
      {kLocalInstallationClientName, {}, LoopbackTransport(std::chrono::seconds(5))},
      {kOllamaClientName, {}, LoopbackTransport(std::chrono::milliseconds(0))},
      {kBearerClientName, {kLocalDestination, kObservationHeaders}, BearerTransport()},
      {kWorkOSClientName, {}, IdentityServiceTransport()},
      // The sign-in proxy and tenant provisioning carry codes, verifiers and
      // secrets: like the identity service, they follow no redirect.
      {kAuthProxyClientName, {}, IdentityServiceTransport()},
      {kTenantProvisioningClientName, {}, IdentityServiceTransport()},
  };
  return kClients;
}

bool UpdateCheckOff(const BrindavalServer& server) {
  if (!server.Profiles()) return false;
  const std::optional<Profile> effective = server.Profiles()->Effective();
  return effective && !effective->update_check;
}

// Builds each named client's chain on its first request and keeps it, so
// that a name's pooled connections are reused by every caller.
class ClientFactory {
 public:
  ClientFactory(std::shared_ptr<asio::io_context> io, std::shared_ptr<const BrindavalServer> server,
                std::shared_ptr<const Clock> clock)
      : io_(std::move(io)),
        server_(std::move(server)),
        clock_(std::move(clock)),
        update_check_off_(UpdateCheckOff(*server_)) {}

  HttpClient Make(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (const auto found = clients_.find(name); found != clients_.end()) return found->second;
    for (const NamedClient& client : NamedClients()) {
      if (client.name != name) continue;
      std::vector<std::shared_ptr<DelegatingHandler>> handlers;
      for (Step step : client.steps) handlers.push_back(Handler(step));
      HttpClient made(std::string(name),
                      BuildChain(std::move(handlers), std::make_shared<CurlTransport>(*io_, client.transport)));
      clients_.emplace(std::string(name), made);
      return made;
    }
    throw std::invalid_argument("No HTTP client named '" + std::string(name) + "' is registered");
  }

 private:
  std::shared_ptr<DelegatingHandler> Handler(Step step) const {
    switch (step) {
      case Step::kServerVersionCapture:
        return std::make_shared<ServerVersionCaptureHandler>(server_->Url(), server_->ConfigRoot(), *clock_);
      case Step::kObservationHeaders:
        return std::make_shared<ObservationHeaderHandler>(ObservationHeaderHandler::AnnouncedVersion(),
                                                          update_check_off_);
      case Step::kLocalDestination:
        return Destination(false);
      case Step::kLocalDestinationFollowing:
        return Destination(true);
    }
    throw std::logic_error("unknown handler step");
  }

  std::shared_ptr<DelegatingHandler> Destination(bool follow_redirects) const {
    return std::make_shared<LocalDestinationHandler>(
        [root = server_->LocalRoot(), url = std::optional<std::string>(server_->Url()), refusal = server_->Refusal()](
            std::string_view target) { return LocalDestination::Refusal(target, root, url, refusal); },
        follow_redirects);
  }

  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<const BrindavalServer> server_;
  std::shared_ptr<const Clock> clock_;
  bool update_check_off_;
  std::mutex mutex_;
  std::map<std::string, HttpClient, std::less<>> clients_;
};

}  // namespace

ServiceCollection& BrindavalHttpServices::AddBrindavalHttp(ServiceCollection& services, ProfileOverrides overrides,
                                                           MachineAuth machine) {
  AddSignInClients(services);
  services.AddInstance(std::make_shared<ProfileOverrides>(std::move(overrides)));
  services.AddInstance(std::make_shared<MachineAuth>(std::move(machine)));
  if (!services.Contains<Clock>()) {
    // Not owned: the system clock lives as long as the process.
    services.AddInstance(std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &SystemClock()));
  }
  services.AddSingleton<HttpClientFactory>([](const ServiceCollection& registered) {
    auto factory = std::make_shared<ClientFactory>(registered.Get<asio::io_context>(),
                                                   registered.Get<BrindavalServer>(), registered.Get<Clock>());
    return std::make_shared<HttpClientFactory>([factory](std::string_view name) { return factory->Make(name); });
  });
  services.AddSingleton<IBrindavalHttpClient>([](const ServiceCollection& registered) {
    return std::make_shared<BrindavalHttpClient>(*registered.Get<HttpClientFactory>(),
                                                 registered.Get<ICredentialSource>(), registered.Get<BrindavalServer>());
  });
  AddTeamResourceClients(services);
  return services;
}

}  // namespace drav
