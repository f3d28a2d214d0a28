#pragma once

// The typed clients of the team server's REST resources and of the sign-in
// proxy and tenant provisioning. They serve the command-line tool, which
// shares this library; the daemon registers them and sends none of their
// requests, so each keeps only what it is built with.

#include <memory>
#include <string_view>

#include "core/async/clock.h"
#include "core/base/service_collection.h"
#include "core/base/shared.h"
#include "core/http/brindaval_server.h"
#include "core/http/http_handler.h"

namespace drav {

inline constexpr HttpClientName kTenantProvisioningClientName = HttpClientName::kTenantProvisioning;
inline constexpr HttpClientName kAuthProxyClientName = HttpClientName::kAuthProxy;

// What a resource client is built with: the authenticated server-lane
// clients, the configured server and (all but the review client) the clock.
class ResourceClient {
 public:
  ResourceClient(Shared<IBrindavalHttpClient> http, std::shared_ptr<const BrindavalServer> server,
                 std::shared_ptr<const Clock> time = nullptr)
      : http_(std::move(http)), server_(std::move(server)), time_(std::move(time)) {}

  const Shared<IBrindavalHttpClient>& http() const { return http_; }
  const std::shared_ptr<const BrindavalServer>& server() const { return server_; }
  const std::shared_ptr<const Clock>& time() const { return time_; }

 private:
  Shared<IBrindavalHttpClient> http_;
  std::shared_ptr<const BrindavalServer> server_;
  std::shared_ptr<const Clock> time_;
};

#define DRAV_RESOURCE_CLIENT(Name)                                    \
  class I##Name {                                                     \
   public:                                                            \
    virtual ~I##Name() = default;                                     \
  };                                                                  \
  class Name final : public I##Name, public ResourceClient {          \
   public:                                                            \
    using ResourceClient::ResourceClient;                             \
  };

DRAV_RESOURCE_CLIENT(ArtefactsApi)  // pages, under /api/artefacts
DRAV_RESOURCE_CLIENT(FeedbackApi)
DRAV_RESOURCE_CLIENT(MachinesApi)
DRAV_RESOURCE_CLIENT(PassesApi)
DRAV_RESOURCE_CLIENT(ProjectsApi)
DRAV_RESOURCE_CLIENT(RepositoriesApi)
DRAV_RESOURCE_CLIENT(ReviewApi)  // built without the clock
DRAV_RESOURCE_CLIENT(SessionsApi)
DRAV_RESOURCE_CLIENT(SharingApi)
DRAV_RESOURCE_CLIENT(TrajectoryApi)

#undef DRAV_RESOURCE_CLIENT

// A typed client of the HTTP client factory: its own named client and the
// clock.
class TypedClient {
 public:
  TypedClient(HttpClient http, std::shared_ptr<const Clock> time) : http_(std::move(http)), time_(std::move(time)) {}

  const HttpClient& http() const { return http_; }
  const std::shared_ptr<const Clock>& time() const { return time_; }

 private:
  HttpClient http_;
  std::shared_ptr<const Clock> time_;
};

class IAuthProxyClient {
 public:
  virtual ~IAuthProxyClient() = default;
};

class AuthProxyClient final : public IAuthProxyClient, public TypedClient {
 public:
  using TypedClient::TypedClient;
};

class TenantProvisioningClient final : public TypedClient {
 public:
  using TypedClient::TypedClient;
};

// Registers the ten resource clients (each I<Name> served by <Name>, one
// shared instance built from IBrindavalHttpClient, BrindavalServer and
// Clock) and the two sign-in clients over HttpClientFactory's named clients
// kAuthProxyClientName and kTenantProvisioningClientName. Returns `services`.
ServiceCollection& AddTeamResourceClients(ServiceCollection& services);
ServiceCollection& AddSignInClients(ServiceCollection& services);

}  // namespace drav
