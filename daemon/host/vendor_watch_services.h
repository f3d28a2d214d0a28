#pragma once

// The services that keep what the daemon advertises about its vendors
// current while it runs: the vendor CLI watcher (replaced programs, changed
// catalog files, changed Codex accounts, late catalog answers) and the agent
// discovery refresh (the login shell's PATH, then the installed vendors).

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/shared.h"
#include "daemon/config/daemon_config.h"
#include "daemon/headless/agent_path_environment.h"
#include "daemon/headless/vendor_cli_watcher.h"
#include "daemon/host/capability_refresh_binding.h"
#include "daemon/host/made_parts.h"
#include "daemon/host/service_host.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

struct VendorWatch {
  // Told of each new accounts snapshot.
  std::shared_ptr<VendorCliWatcher> watcher;
  Shared<IHostedService> watcher_service;
  Shared<IHostedService> discovery_service;
  DRAV_MADE_PARTS(watcher, watcher_service, discovery_service)
};

// `config` and `refreshes` outlive the services. The watcher starts from
// the program stats start-up took.
VendorWatch BuildVendorWatch(boost::asio::any_io_executor executor, const DaemonConfig& config,
                             const RuntimeFactoryList& factories, std::shared_ptr<CapabilityRefreshRequests> refreshes,
                             Shared<AgentPathEnvironment> agent_path);

}  // namespace drav
