#include "core/harness/probe_program.h"

namespace drav {

std::optional<std::string> AccountProbeProgram(const HarnessRegistry& registry, HarnessId id,
                                               const std::optional<std::string>& command) {
  if (command && !command->empty()) {
    if (std::optional<std::string> found = registry.Binaries().Resolve(registry.LaunchCommand(id, *command));
        found && !found->empty()) {
      return found;
    }
  }
  return registry.ProgramPath(id);
}

}  // namespace drav
