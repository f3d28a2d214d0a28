#pragma once

// Which transport Codex agents are hosted with, as chosen at one moment.

#include <cstdint>
#include <optional>
#include <string>

namespace drav {

struct CodexTransportResolution {
  std::optional<std::string> cli_version;
  bool switch_on = false;   // the experimental switch is set
  bool active = false;      // the app-server transport is in use
  bool by_default = false;  // chosen by the feature's default, not a switch
  // Larger for a newer resolution; the default resolution is generation 0.
  int64_t generation = 0;

  bool operator==(const CodexTransportResolution&) const = default;
};

}  // namespace drav
