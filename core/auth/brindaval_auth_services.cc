/*
 * Registers the factories of the sign-in singletons. Each lambda takes what it needs from the
 * collection it is handed when it runs, so the registrations may stand in any order, but the HTTP
 * services and the server must be registered before the first of these is requested.
 */
#include "core/auth/brindaval_auth_services.h"

#include "core/async/clock.h"
#include "core/auth/auth_provider_discovery.h"
#include "core/auth/credential_sources.h"
#include "core/auth/github_oauth_client.h"
#include "core/auth/machine_credentials.h"
#include "core/auth/token_store.h"
#include "core/auth/workos_client.h"
#include "core/fs/atomic_write.h"
#include "core/http/brindaval_http_services.h"

namespace drav {

ServiceCollection& BrindavalAuthServices::AddBrindavalAuth(ServiceCollection& services) {
  services.AddSingleton<WorkOSClient>([](const ServiceCollection& registered) {
    return MakeShared<WorkOSClient>(registered.Get<HttpClientFactory>(), *registered.Get<Clock>());
  });
  services.AddSingleton<GitHubOAuthClient>([](const ServiceCollection& registered) {
    return MakeShared<GitHubOAuthClient>(registered.Get<HttpClientFactory>()->Make(kGitHubClientName));
  });
  services.AddSingleton<TokenStore>([](const ServiceCollection& registered) {
    return MakeShared<TokenStore>(ConfigRoot(registered.Get<BrindavalServer>()->ConfigRoot().string()),
                                  *registered.Get<ProfileOverrides>(), registered.Get<HttpClientFactory>(),
                                  registered.Get<WorkOSClient>(), *registered.Get<Clock>(), SystemAtomicWriteCalls());
  });
  services.AddSingleton<AuthProviderDiscovery>([](const ServiceCollection& registered) {
    // The discovery keeps a plain reference to the Clock and no share in it, so the registered
    // Clock must outlive the discovery.
    return MakeShared<AuthProviderDiscovery>(registered.Get<HttpClientFactory>(), *registered.Get<Clock>());
  });
  services.AddSingleton<MachineTokenProvider>([](const ServiceCollection& registered) {
    return MakeShared<MachineTokenProvider>(*registered.Get<MachineAuth>(), *registered.Get<Clock>());
  });
  services.AddSingleton<ICredentialSource>([](const ServiceCollection& registered) {
    // Being a singleton matters here: the source remembers its choice in itself, so a second
    // instance would choose again. MachineAuth is passed by value, so the source works from its
    // own copy.
    return MakeShared<ResolvingCredentialSource>(
        registered.Get<BrindavalServer>(), registered.Get<TokenStore>(), registered.Get<WorkOSClient>(),
        registered.Get<AuthProviderDiscovery>(), registered.Get<MachineTokenProvider>(),
        *registered.Get<MachineAuth>());
  });
  return services;
}

}  // namespace drav
