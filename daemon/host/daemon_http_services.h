#pragma once

// The daemon's HTTP registration: its one server description and the shared
// named HTTP clients.

#include "core/config/config_root.h"
#include "core/config/profile_resolution.h"
#include "core/http/machine_auth.h"
#include "core/base/service_collection.h"
#include "daemon/config/daemon_config.h"

namespace drav {

// Registers the daemon's BrindavalServer, built on its first request from
// the configured server URL, `config_root`, and the classification of the
// URL (refused, local installation or neither) against the profile context
// or, when the daemon has one, a fresh read of the local-installation
// registry. Then registers the shared HTTP clients with `overrides` and
// `machine`, and the sign-in services with the process's credential source. `config` must outlive the collection. Returns `services`.
ServiceCollection& AddDaemonHttp(ServiceCollection& services, const ConfigRoot& config_root, const DaemonConfig& config,
                                 ProfileOverrides overrides, MachineAuth machine);

}  // namespace drav
