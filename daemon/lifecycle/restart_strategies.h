#pragma once

// How a restart after an update is carried out, chosen once by how the
// daemon was started: under a supervisor it exits with code 10 and is
// started again; detached by the command-line tool it starts its successor
// from the updated program and stops; in a terminal's foreground it can only
// tell the user.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/config/daemon_config.h"
#include "daemon/lifecycle/application_stopper.h"
#include "daemon/lifecycle/restart_coordinator.h"
#include "daemon/lifecycle/stop_cause.h"
#include "daemon/lifecycle/supervision.h"

namespace drav {

// What a strategy needs of the host to stop it.
struct RestartHost {
  // Both outlive every strategy.
  IApplicationStopper& application;
  // Receives why the daemon stops.
  StopCause& stop_cause;
};

class SupervisedExitStrategy final : public IRestartStrategy {
 public:
  SupervisedExitStrategy(RestartState& state, RestartHost host, Logger logger);
  RestartOutcome Restart() override;
  bool CanRestart() const override { return true; }

 private:
  RestartState& state_;
  RestartHost host_;
  Logger logger_;
};

// The program, arguments and added environment of a detached successor.
struct SuccessorLaunch {
  std::string program;
  std::vector<std::string> args;
  // Set on top of our own environment.
  std::map<std::string, std::string> environment;

  // None when the path the daemon started from is unknown. The successor
  // gets our arguments with "--await-lock" (it waits for the lock this
  // daemon still holds), the boot values and machine secret that start-up
  // took out of our environment, and the configuration root.
  static std::optional<SuccessorLaunch> For(const DaemonConfig& config,
                                            const std::optional<std::string>& client_secret);
};

class DetachedRespawnStrategy final : public IRestartStrategy {
 public:
  // `launch` none: the start-up path is unknown and every restart fails.
  DetachedRespawnStrategy(std::optional<SuccessorLaunch> launch, RestartHost host, Logger logger);
  RestartOutcome Restart() override;
  bool CanRestart() const override { return true; }

 private:
  std::optional<SuccessorLaunch> launch_;
  RestartHost host_;
  Logger logger_;
};

class ForegroundNoopStrategy final : public IRestartStrategy {
 public:
  explicit ForegroundNoopStrategy(Logger logger) : logger_(std::move(logger)) {}
  RestartOutcome Restart() override;
  bool CanRestart() const override { return false; }

 private:
  Logger logger_;
};

// The strategy for `kind`.
Shared<IRestartStrategy> MakeRestartStrategy(SupervisionKind kind, RestartState& state, const DaemonConfig& config,
                                             const std::optional<std::string>& client_secret, RestartHost host,
                                             Logger logger);

}  // namespace drav
