#pragma once

// The control socket and the daemon's lifecycle: the settings request, the
// restart after an update with its strategy and the stop request, the
// heartbeat file, and the control socket with its start-up responder and
// the server that takes it over with every request's route.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/shared.h"
#include "daemon/config/daemon_config.h"
#include "daemon/control/local_control_server.h"
#include "daemon/control/local_control_socket.h"
#include "daemon/control/starting_local_control.h"
#include "daemon/host/made_parts.h"
#include "daemon/host/service_host.h"
#include "daemon/lifecycle/daemon_shutdown_ipc.h"
#include "daemon/lifecycle/daemon_status_ipc.h"
#include "daemon/lifecycle/restart_coordinator.h"
#include "daemon/lifecycle/stop_cause.h"

namespace drav {

struct DaemonComposition;

struct ControlAndLifecycle {
  std::shared_ptr<DaemonSettingsIpc> settings_ipc;
  // Set when the daemon stops for its supervisor to start it again.
  std::shared_ptr<RestartState> restart_state;
  std::shared_ptr<RestartCoordinator> restart_coordinator;
  std::shared_ptr<DaemonShutdownIpc> shutdown_ipc;
  std::unique_ptr<LocalControlSocket> control_socket;
  // Answers until the control server takes the socket over.
  std::unique_ptr<StartingLocalControl> starting_control;
  std::shared_ptr<LocalControlServer> control_server;
  Shared<IHostedService> restart_service;
  Shared<IHostedService> heartbeat_service;
  // Reaps the orphans the daemon adopted as a child subreaper.
  Shared<IHostedService> adopted_child_reaper_service;
  Shared<IHostedService> control_service;
  DRAV_MADE_PARTS(settings_ipc, restart_state, restart_coordinator, shutdown_ipc, control_socket, starting_control,
                  control_server, restart_service, heartbeat_service, adopted_child_reaper_service, control_service)
};

// The control server routes each request to the subsystem of `built` that
// owns it. `stop_cause` receives why a stop or restart request stops the
// daemon.
ControlAndLifecycle BuildControlAndLifecycle(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                             ServiceHost& host, StopCause& stop_cause, const DaemonComposition& built);

}  // namespace drav
