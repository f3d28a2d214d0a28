#pragma once

// The composition root: every component of the running daemon, built in one
// place and in one order.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/control/local_control_socket.h"
#include "daemon/control/starting_local_control.h"
#include "daemon/host/daemon_config.h"
#include "daemon/host/server_connection.h"
#include "daemon/host/service_host.h"

namespace drav {

struct DaemonComposition {
  std::unique_ptr<ServiceHost> host;
  std::shared_ptr<IServerConnection> server_connection;
  std::unique_ptr<LocalControlSocket> control_socket;
  std::unique_ptr<StartingLocalControl> starting_control;
};

DaemonComposition ComposeDaemon(boost::asio::any_io_executor executor, const DaemonConfig& config);

}  // namespace drav
