#pragma once

// The capability refresh run as the daemon runs it: the start-up's own
// vendor steps (reviewer floors, unattended classification, CLI versions)
// as its ports, and the hub connection's capabilities update as its send.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "daemon/config/daemon_config.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/hub/server_connection.h"
#include "daemon/lifecycle/daemon_status_ipc.h"
#include "daemon/orchestrator/reports/capability_refresh.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

struct CapabilityRefreshBindingInputs {
  RuntimeFactoryList factories;
  // Where the reviewer floors are seeded (the daemon's state directory).
  std::string state_directory;
  // Sends the configuration's capabilities to the server; the run fails its
  // send once the connection is gone.
  std::weak_ptr<ServerConnection> connection;
  // Pulsed after an applied change. Required.
  std::shared_ptr<DaemonStatusNotifier> notifier;
  // Ends the run's probes.
  CancelToken shutdown;
};

// Where callers built before the run ask for refreshes: quiet until the run
// is attached. Attached once, while the daemon is composed.
class CapabilityRefreshRequests final : public ICapabilityRefreshRequest {
 public:
  void Attach(std::weak_ptr<CapabilityRefreshPass> pass) { pass_ = std::move(pass); }
  void Refresh(std::string reason, bool force, bool probe_all, bool rediscover) const;
  void RequestRefresh(std::string_view reason, bool force) override {
    Refresh(std::string(reason), force, false, false);
  }

 private:
  std::weak_ptr<CapabilityRefreshPass> pass_;
};

// The ports over the start-up steps; blocking steps run on the pool.
CapabilityRefreshPorts StartupCapabilityPorts(const DaemonConfig& config, std::string state_directory);

// `config` outlives the pass. The Codex transport starts from the one the
// start-up commits into `config` before the first run.
std::shared_ptr<CapabilityRefreshPass> BindCapabilityRefresh(boost::asio::any_io_executor executor,
                                                             DaemonConfig& config,
                                                             CapabilityRefreshBindingInputs inputs, Logger logger);

}  // namespace drav
