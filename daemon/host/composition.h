#pragma once

// The composition root: every component of the running daemon, built in one
// place and in one order.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/config/profile_resolution.h"
#include "core/http/machine_auth.h"
#include "core/base/service_collection.h"
#include "daemon/control/local_control_socket.h"
#include "daemon/control/starting_local_control.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/server_connection_interface.h"
#include "daemon/host/interim_command_lane.h"
#include "daemon/host/service_host.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

struct DaemonComposition {
  // The shared components built on first request (the HTTP services).
  std::shared_ptr<ServiceCollection> services;
  std::unique_ptr<ServiceHost> host;
  std::shared_ptr<IServerConnection> server_connection;
  // The server's numbered commands until the orchestrator takes them.
  std::shared_ptr<InterimCommandLane> command_lane;
  std::unique_ptr<LocalControlSocket> control_socket;
  std::unique_ptr<StartingLocalControl> starting_control;
  // One runtime factory per hosted vendor, in registration order.
  RuntimeFactoryList factories;
};

// `executor` must be an io_context's: the HTTP clients run on that loop.
DaemonComposition ComposeDaemon(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                ProfileOverrides overrides = {}, MachineAuth machine = {});

}  // namespace drav
