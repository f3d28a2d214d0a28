#pragma once

// The interaction route of Muse's launches: its permission prompts go to
// the local permission surface under Muse's own vendor id, and from there
// to the server; every other interaction goes to the server directly.

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "daemon/acp/runtime/acp_permission_surface.h"

namespace drav {

// `server_route` and `server` are the server's two sides of one relay;
// `clock` outlives the route.
Shared<IAcpInteractionRoute> MusePermissionRoute(Shared<IAcpInteractionRoute> server_route,
                                                 Shared<IAcpPermissionServer> server,
                                                 Shared<IPermissionPromptBroker> broker,
                                                 Shared<IPermissionDecisionLog> log, const Clock& clock);

}  // namespace drav
