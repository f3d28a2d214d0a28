#pragma once

// The runtime factories of the vendors driven over ACP, one per vendor
// descriptor in registration order, built from the daemon's configuration.

#include "daemon/acp/runtime/acp_runtime_factory.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

class DaemonConfig;

// One vendor's launch settings, copied from the configuration as it stands
// (the reviewer consent gates included, so build the factories after the
// start-up has applied them).
AcpLaunchSettings AcpLaunchSettingsFor(const DaemonConfig& config, const AcpVendorDescriptor& descriptor);

// Cursor, Copilot, Kiro, Gemini, OpenCode, Grok, Mistral Vibe. `shared` holds
// what every vendor's factory shares (interaction relay, activity hooks,
// launch parts, journal, ...); a member left empty keeps the factory's own
// default, except that the runtime is the ACP runtime class.
RuntimeFactoryList BuildAcpRuntimeFactories(const DaemonConfig& config, AcpFactoryParts parts,
                                            AcpFactoryServices shared);

}  // namespace drav
