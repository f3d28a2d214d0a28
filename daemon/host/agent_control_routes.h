#pragma once

// The control socket's agent requests, served by local agent control: list,
// session and command queries, attach, send text, rename, stop and the
// recording sources.

#include "daemon/control/local_control_server.h"

namespace drav {

class LocalAgentControl;

// Adds the rows of the agent requests to `routes` (replacing placeholders).
// `control` must outlive the control server.
void AddAgentControlRoutes(ControlRoutes& routes, LocalAgentControl& control);

}  // namespace drav
