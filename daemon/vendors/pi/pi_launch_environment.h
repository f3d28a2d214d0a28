#pragma once

// What every Pi child the daemon starts (hosted agents and model probes)
// finds in its environment: DRAV_PI_PURE=1, which the tool's own Pi
// extension reads.

#include "daemon/runtimes/runtime_start_context.h"

namespace drav {

struct PiLaunchEnvironment {
  static void Apply(EnvironmentMap& environment) { environment["DRAV_PI_PURE"] = "1"; }
};

}  // namespace drav
