#pragma once

// The daemon's settings for its whole life: filled once by start-up from the
// flags, the environment and the active profile, then handed to every
// service as `const DaemonConfig&`. The records are read-only from then on;
// what the running daemon changes lives in `live()`.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/experimental_settings.h"
#include "daemon/config/daemon_settings.h"
#include "daemon/config/live_settings.h"

namespace drav {

class DaemonConfig {
 public:
  DaemonConfig();
  DaemonConfig(const DaemonConfig&) = delete;
  DaemonConfig& operator=(const DaemonConfig&) = delete;

  HubSettings hub;
  StartSettings start;
  PathSettings paths;
  AgentSettings agents;
  ReviewerSettings reviewers;
  VendorPrograms programs;
  VendorSettings vendors;
  AcpSettings acp;
  RecordingSettings recording;

  // The settings that change after start-up, changed only through their
  // setters; reachable from a const config, since the services that change
  // them hold it as const.
  LiveSettings& live() const { return *live_; }

  // Error texts in a fixed order (server URL, agent limit, worktree root).
  std::vector<std::string> Validate() const;
  bool IsRepoAllowed(std::string_view path) const;
  // The text that forbids sending to the server, or none.
  std::optional<std::string> DestinationRefusal() const;
  bool UpdateCheckOff() const;
  // The active profile's experimental switches; the empty read before the
  // profile context is set or when it names no profile.
  ExperimentalSettingsRead ReadExperimentalSettings() const;

 private:
  std::unique_ptr<LiveSettings> live_;
};

}  // namespace drav
