/*
 * Registers a lazily built description of the server, then the HTTP clients and the sign-in
 * services, on one collection. The description combines the configured URL with its endpoint
 * class, which comes from the start-up profile or from the local registry.
 */
#include "daemon/host/daemon_http_services.h"

#include "core/auth/brindaval_auth_services.h"
#include "core/config/local_endpoints.h"
#include "core/http/brindaval_http_services.h"
#include "core/http/brindaval_server.h"

namespace drav {
namespace {

LocalEndpointClass Classify(const std::optional<std::string>& url, const ProfileContext& profiles,
                            const std::optional<LocalRoot>& local_root) {
  // Without a local root the class resolved at start-up is used and `url` is not looked at.
  if (!local_root) return profiles.resolved.endpoint;
  return LocalEndpoints(LocalStateFiles::ReadRegistryAt(local_root->RegistryPath())).Classify(url);
}

}  // namespace

ServiceCollection& AddDaemonHttp(ServiceCollection& services, const ConfigRoot& config_root, const DaemonConfig& config,
                                 ProfileOverrides overrides, MachineAuth machine) {
  // The root directory is copied, but `config` is captured by reference, so the URL used is the
  // one configured when the server is first requested.
  services.AddSingleton<BrindavalServer>([root = config_root.Directory(), &config](const ServiceCollection&) {
    const std::optional<std::string> url = config.hub.server_url;
    const LocalEndpointClass endpoint = Classify(url, *config.start.profiles, config.paths.local_root);
    return MakeShared<BrindavalServer>(url, root, LocalDestination::Refusal(url, endpoint),
                                       std::holds_alternative<LocalEndpoint>(endpoint), *config.start.profiles,
                                       config.paths.local_root);
  });
  BrindavalHttpServices::AddBrindavalHttp(services, std::move(overrides), std::move(machine));
  return BrindavalAuthServices::AddBrindavalAuth(services);
}

}  // namespace drav
