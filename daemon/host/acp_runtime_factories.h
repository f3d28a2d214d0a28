#pragma once

// The runtime factories of the vendors driven over ACP, one per vendor
// descriptor in registration order, built from the daemon's configuration.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/cancellation.h"
#include "core/base/shared.h"
#include "daemon/acp/runtime/acp_runtime_factory.h"
#include "daemon/headless/cli_model_list_probe.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

class DaemonConfig;
class HarnessRegistry;

// What the vendors that print their models from a command of their own
// (Cursor, OpenCode), and Mistral Vibe's model probe, probe their catalogs
// with.
struct AcpModelListing {
  // Where Mistral Vibe's model probe runs its program.
  boost::asio::any_io_executor executor;
  // Where their model lists find the vendors' files.
  std::shared_ptr<const HarnessRegistry> harnesses;
  // One flight per probe directory, shared by the vendors.
  Shared<CliModelListProbe> probe;
  // Told when a stuck listing ended, so that the vendor is probed again;
  // outlives the factories.
  IModelProbeFollowUp& follow_up;
  // The daemon's stop, which ends the version probes the lists run.
  CancelToken stopping;
};

// One vendor's launch settings, copied from the configuration as it stands
// (the reviewer consent gates included, so build the factories after the
// start-up has applied them).
AcpLaunchSettings AcpLaunchSettingsFor(const DaemonConfig& config, const AcpVendorDescriptor& descriptor);

// Cursor, Copilot, Kiro, Gemini, OpenCode, Grok, Mistral Vibe. `shared` holds
// what every vendor's factory shares (interaction relay, activity hooks,
// launch parts, journal, ...); a member left empty keeps the factory's own
// default, except that the runtime is the ACP runtime class.
RuntimeFactoryList BuildAcpRuntimeFactories(const DaemonConfig& config, AcpFactoryParts parts,
                                            AcpFactoryServices shared, const AcpModelListing& listing);

}  // namespace drav
