#pragma once

#include "daemon/host/prepared_start.h"

namespace drav {

// The second half of start-up and the daemon's life: the single-instance
// lock, the boot checks, the services, the wait for the stop and the
// teardown. Returns the process exit code.
int RunLifecycle(PreparedStart& prepared);

}  // namespace drav
