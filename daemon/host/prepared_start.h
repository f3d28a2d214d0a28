#pragma once

// What the first half of start-up hands to the second: a validated
// configuration and the few values that are not kept in it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/shared.h"
#include "core/config/binary_probe.h"
#include "core/config/profile_resolution.h"
#include "core/harness/harness_registry.h"
#include "core/http/machine_auth.h"
#include "core/logging/log.h"
#include "core/process/process_runner.h"
#include "daemon/config/daemon_config.h"
#include "daemon/headless/agent_path_environment.h"

namespace drav {

struct StartOptions {
  std::optional<std::string> log_file;     // --log-file; none logs to the console
  std::optional<std::string> stderr_file;  // --stderr-file (already applied)
  LogLevel log_level = LogLevel::kInformation;
  bool await_lock = false;  // --await-lock anywhere in the arguments

  bool operator==(const StartOptions&) const = default;
};

struct PreparedStart {
  std::shared_ptr<DaemonConfig> config;
  StartOptions options;
  // Taken from the environment at start; the secret is no longer there.
  MachineAuth machine_auth;
  // The profile variables as read at start, for the HTTP services.
  ProfileOverrides profile_overrides;
  Shared<ProcessRunner> runner;
  // The agents' PATH, already refreshed once from the login shell.
  Shared<AgentPathEnvironment> agent_path;
  Shared<const HarnessRegistry> harnesses;
  // Start-up's warnings, held for the log file (--log-file): they are
  // written there once it is open, or to standard error by a start that
  // ends before.
  std::vector<std::string> held_warnings;
};

}  // namespace drav
