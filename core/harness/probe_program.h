#pragma once

#include <optional>
#include <string>

#include "core/harness/harness_registry.h"

namespace drav {

// The program an account probe starts: the configured command (the
// vendor's DRAV_*_PATH) found as the launches find it, so that the probe
// asks the program the daemon launches; without one, or when it is not
// found, the vendor's program as the registry finds it.
std::optional<std::string> AccountProbeProgram(const HarnessRegistry& registry, HarnessId id,
                                               const std::optional<std::string>& command);

}  // namespace drav
