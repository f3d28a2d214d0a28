#pragma once

#include "daemon/host/prepared_start.h"

namespace drav {

// Blocks the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) on the calling
// thread. Called first thing in main, before any thread exists, so every
// thread inherits the mask: a stop signal that comes before the lifecycle
// installs its handler stays pending until then, instead of ending the
// process by its default action or, when the daemon is the init of its pid
// namespace, being discarded by the kernel. They stay blocked for the whole
// run: RunLifecycle reads them, with their sender, from a signalfd; children
// get an empty mask at spawn.
void HoldStopSignalsUntilHandled();

// The second half of start-up and the daemon's life: the single-instance
// lock, the boot checks, the services, the wait for the stop and the
// teardown. Returns the process exit code.
int RunLifecycle(PreparedStart& prepared);

}  // namespace drav
