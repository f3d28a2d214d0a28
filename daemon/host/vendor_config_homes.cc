#include "daemon/host/vendor_config_homes.h"

#include <filesystem>

namespace drav {

std::string ClaudeConfigHome(const DaemonConfig& config) {
  if (auto found = config.paths.vendor_homes.find(HarnessId::kClaude); found != config.paths.vendor_homes.end()) {
    return found->second;
  }
  return (std::filesystem::path(config.paths.home->path) / ".claude").string();
}

std::string CodexConfigHome(const DaemonConfig& config) {
  if (auto found = config.paths.vendor_homes.find(HarnessId::kCodex); found != config.paths.vendor_homes.end()) {
    return found->second;
  }
  return (std::filesystem::path(config.paths.home->path) / ".codex").string();
}

}  // namespace drav
