#pragma once

// The shared sign-in services beside the HTTP clients: the identity-service
// client, the token store, the sign-in discovery, the machine token provider
// and the one credential source of the process.

#include "core/base/service_collection.h"

namespace drav {

struct BrindavalAuthServices {
  // Registers, each built on its first request from what
  // BrindavalHttpServices::AddBrindavalHttp registered (the client factory,
  // the Clock, ProfileOverrides, MachineAuth) and the BrindavalServer:
  // WorkOSClient, GitHubOAuthClient (over the "github" client), TokenStore,
  // AuthProviderDiscovery, MachineTokenProvider, and ICredentialSource
  // served by ResolvingCredentialSource. Returns `services`.
  static ServiceCollection& AddBrindavalAuth(ServiceCollection& services);
};

}  // namespace drav
