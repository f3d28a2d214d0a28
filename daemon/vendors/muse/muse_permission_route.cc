/*
 * Wires up the interaction route for a Muse launch. It first builds a local permission surface
 * from the broker, the server, the log and the clock, then wraps the server's own route together
 * with that surface.
 */
#include "daemon/vendors/muse/muse_permission_route.h"

#include <string>
#include <utility>

#include "core/contracts/vendor_facts.h"

namespace drav {

Shared<IAcpInteractionRoute> MusePermissionRoute(Shared<IAcpInteractionRoute> server_route,
                                                 Shared<IAcpPermissionServer> server,
                                                 Shared<IPermissionPromptBroker> broker,
                                                 Shared<IPermissionDecisionLog> log, const Clock& clock) {
  // The vendor id is copied into a string the options own. The three handles are moved in and must
  // not be used after this statement.
  Shared<AcpPermissionSurface> surface = MakeShared<AcpPermissionSurface>(
      AcpPermissionSurface::Options{.broker = std::move(broker),
                                    .vendor = std::string(HarnessNames::VendorId(HarnessId::kMuse)),
                                    .server = std::move(server),
                                    .log = std::move(log)},
      clock);
  return MakeShared<AcpPermissionRoute>(std::move(server_route), std::move(surface));
}

}  // namespace drav
