#include "core/http/brindaval_http_services.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/config/local_endpoints.h"
#include "core/http/brindaval_server.h"
#include "core/http/client_agent.h"
#include "core/http/curl_transport.h"
#include "core/http/download_clients.h"
#include "core/http/local_destination_handler.h"
#include "core/http/observation_header_handler.h"
#include "core/http/server_version_store.h"
#include "core/http/team_resource_clients.h"
#include "core/http/unauthorized_recovery_handler.h"

namespace drav {
namespace {

namespace asio = boost::asio;

enum class Step {
  kServerVersionCapture,
  kObservationHeaders,
  kLocalDestination,           // redirects reach the caller
  kLocalDestinationFollowing,  // redirects are followed hop by hop
  kRecovery,                   // the bearer, with a rotation and a resend after a 401
  kBearerOnly,                 // the bearer, a 401 reaches the caller
};

struct NamedClient {
  std::vector<Step> steps;  // outermost first
  TransportOptions transport;
  // Set on every request that does not carry them already.
  std::vector<HttpHeaders::Field> default_headers = {};
  bool fail_fast_connect = false;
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

// The downloads: platform defaults, which follow redirects (no secret rides
// on them), with the downloads' own time-out.
TransportOptions DownloadTransport() {
  TransportOptions options;
  options.request_timeout = std::chrono::minutes(10);
  options.decompress = false;
  options.pooled_connection_lifetime.reset();
  options.follow_redirects = true;
  return options;
}

// Not the server: no decompression, no connection age limit.
TransportOptions IdentityServiceTransport() {
  TransportOptions options;
  options.decompress = false;
  options.pooled_connection_lifetime.reset();
  return options;
}

// Every name's chain and transport; the switch covers every name, so a
// client that is named has its chain.
NamedClient ClientFor(HttpClientName name) {
  using enum Step;
  switch (name) {
    case HttpClientName::kBackground:
      return {{kServerVersionCapture, kObservationHeaders, kRecovery, kLocalDestinationFollowing}, ServerTransport()};
    case HttpClientName::kHook:
      return {{kServerVersionCapture, kObservationHeaders, kBearerOnly, kLocalDestinationFollowing}, ServerTransport()};
    case HttpClientName::kMemory:
      return {{kLocalDestination, kServerVersionCapture, kObservationHeaders, kRecovery}, ServerTransport()};
    case HttpClientName::kAnonymous:
      return {{kObservationHeaders, kLocalDestinationFollowing}, AnonymousTransport()};
    case HttpClientName::kLoopback:
      return {{}, LoopbackTransport(TransportOptions{}.request_timeout)};
    case HttpClientName::kLocalInstallation:
      return {{}, LoopbackTransport(std::chrono::seconds(5))};
    case HttpClientName::kOllama:
      return {{}, LoopbackTransport(std::chrono::milliseconds(0))};
    case HttpClientName::kGrokBotGateway:
      return {{}, LoopbackTransport(std::chrono::seconds(30))};
    case HttpClientName::kBearer:
      return {{kLocalDestination, kObservationHeaders}, BearerTransport()};
    case HttpClientName::kWorkOS:
    // The sign-in proxy and tenant provisioning carry codes, verifiers and
    // secrets: like the identity service, they follow no redirect.
    case HttpClientName::kAuthProxy:
    case HttpClientName::kTenantProvisioning:
    case HttpClientName::kGitHub:
      return {{}, IdentityServiceTransport()};
    case HttpClientName::kNpmRegistry:
      return {{},
              TransportOptions{.request_timeout = std::chrono::seconds(5)},
              {{"User-Agent", std::string(kDownloadUserAgent)}},
              true};
    case HttpClientName::kRelease:
    case HttpClientName::kBundle:
      return {{}, DownloadTransport(), {{"User-Agent", std::string(kDownloadUserAgent)}}};
  }
  return {{}, ServerTransport()};
}

bool UpdateCheckOff(const BrindavalServer& server) {
  if (!server.Profiles()) return false;
  const std::optional<Profile> effective = server.Profiles()->Effective();
  return effective && !effective->update_check;
}

// The registered credential source, held without owning it. The source is
// the collection's and may use this factory's clients itself (discovery,
// minting), so a client owning it would close a cycle that frees neither.
class CollectionCredentials final : public ICredentialSource {
 public:
  explicit CollectionCredentials(const std::shared_ptr<ICredentialSource>& source) : source_(source) {}

  boost::asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken cancel) override {
    co_return co_await Source()->ResolveAsync(std::move(cancel));
  }
  boost::asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string> rejected_bearer,
                                                              CancelToken cancel) override {
    co_return co_await Source()->RotateAsync(std::move(rejected_bearer), std::move(cancel));
  }

 private:
  // Once the collection is gone, requests go out without credentials.
  std::shared_ptr<ICredentialSource> Source() const {
    if (auto source = source_.lock()) return source;
    return std::make_shared<NoCredentials>();
  }

  std::weak_ptr<ICredentialSource> source_;
};

// Builds each named client's chain on its first request and keeps it, so
// that a name's pooled connections are reused by every caller.
class ClientFactory final : public HttpClientFactory {
 public:
  using CredentialSourceLookup = std::function<std::shared_ptr<ICredentialSource>()>;

  ClientFactory(std::shared_ptr<asio::io_context> io, std::shared_ptr<const BrindavalServer> server,
                std::shared_ptr<const Clock> clock, CredentialSourceLookup credentials)
      : io_(std::move(io)),
        server_(std::move(server)),
        clock_(std::move(clock)),
        credentials_(std::move(credentials)),
        update_check_off_(UpdateCheckOff(*server_)) {}

  HttpClient Make(HttpClientName name) override {
    {
      std::lock_guard lock(mutex_);
      if (const auto found = clients_.find(name); found != clients_.end()) return found->second;
    }
    const NamedClient client = ClientFor(name);
    // Looked up outside the lock: building the source may ask this factory
    // for the clients it uses itself.
    std::optional<Shared<ICredentialSource>> source;
    for (Step step : client.steps) {
      if (step == Step::kRecovery || step == Step::kBearerOnly) {
        source = MakeShared<CollectionCredentials>(credentials_());
      }
    }
    std::lock_guard lock(mutex_);
    if (const auto found = clients_.find(name); found != clients_.end()) return found->second;
    std::vector<std::shared_ptr<DelegatingHandler>> handlers;
    if (!client.default_headers.empty()) {
      handlers.push_back(std::make_shared<DefaultHeadersHandler>(client.default_headers));
    }
    for (Step step : client.steps) handlers.push_back(Handler(step, source));
    std::shared_ptr<HttpHandler> transport = client.fail_fast_connect
                                                 ? FailFastConnectHandler(*io_, client.transport)
                                                 : std::make_shared<CurlTransport>(*io_, client.transport);
    HttpClient made(std::string(HttpClientNameText(name)), BuildChain(std::move(handlers), std::move(transport)));
    clients_.emplace(name, made);
    return made;
  }

 private:
  // `source` is there for a chain with a step that attaches the bearer.
  std::shared_ptr<DelegatingHandler> Handler(Step step, const std::optional<Shared<ICredentialSource>>& source) const {
    switch (step) {
      case Step::kRecovery:
        return std::make_shared<UnauthorizedRecoveryHandler>(source.value(), server_->Url(), true);
      case Step::kBearerOnly:
        return std::make_shared<UnauthorizedRecoveryHandler>(source.value(), server_->Url(), false);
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
        DestinationRules{server_->LocalRoot(), std::optional<std::string>(server_->Url()), server_->Refusal()},
        follow_redirects);
  }

  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<const BrindavalServer> server_;
  std::shared_ptr<const Clock> clock_;
  CredentialSourceLookup credentials_;
  bool update_check_off_;
  std::mutex mutex_;
  std::map<HttpClientName, HttpClient> clients_;
};

}  // namespace

ServiceCollection& BrindavalHttpServices::AddBrindavalForeignClients(ServiceCollection& services) {
  if (!services.Contains<ClientAgent>()) {
    // Not owned: the shared instance lives as long as the process.
    services.AddInstance(Unowned(const_cast<ClientAgent&>(ClientAgent::For(ClientSurface::kCli))));
  }
  services.AddSingleton<NpmRegistryClient>([](const ServiceCollection& registered) {
    const std::shared_ptr<BrindavalServer> server = registered.Get<BrindavalServer>();
    return MakeShared<NpmRegistryClient>(
        registered.Get<HttpClientFactory>()->Make(kNpmRegistryClientName), registered.Get<Clock>(),
        NpmRegistryClient::RegistryUrl(server->Profiles() ? server->Profiles()->Effective() : std::nullopt));
  });
  services.AddSingleton<DravReleaseClient>([](const ServiceCollection& registered) {
    return MakeShared<DravReleaseClient>(registered.Get<HttpClientFactory>()->Make(kReleaseClientName),
                                         registered.Get<Clock>());
  });
  services.AddSingleton<LocalBundleClient>([](const ServiceCollection& registered) {
    return MakeShared<LocalBundleClient>(registered.Get<HttpClientFactory>()->Make(kBundleClientName),
                                         registered.Get<Clock>());
  });
  return services;
}

ServiceCollection& BrindavalHttpServices::AddBrindavalHttp(ServiceCollection& services, ProfileOverrides overrides,
                                                           MachineAuth machine) {
  AddSignInClients(services);
  AddBrindavalForeignClients(services);
  services.AddInstance(MakeShared<ProfileOverrides>(std::move(overrides)));
  services.AddInstance(MakeShared<MachineAuth>(std::move(machine)));
  if (!services.Contains<Clock>()) {
    // Not owned: the system clock lives as long as the process.
    services.AddInstance(Unowned(SystemClock()));
  }
  services.AddSingleton<HttpClientFactory>([](const ServiceCollection& registered) {
    // The credential source is looked up when a lane that sends a bearer is
    // first built: it is made from parts that themselves take lanes.
    auto credentials = [&registered]() -> std::shared_ptr<ICredentialSource> {
      return registered.Get<ICredentialSource>();
    };
    return Shared<HttpClientFactory>(MakeShared<ClientFactory>(registered.Get<asio::io_context>(),
                                                               registered.Get<BrindavalServer>(),
                                                               registered.Get<Clock>(), std::move(credentials)));
  });
  services.AddSingleton<IBrindavalHttpClient>([](const ServiceCollection& registered) {
    return MakeShared<BrindavalHttpClient>(registered.Get<HttpClientFactory>(), registered.Get<ICredentialSource>(),
                                           registered.Get<BrindavalServer>());
  });
  AddTeamResourceClients(services);
  return services;
}

}  // namespace drav
