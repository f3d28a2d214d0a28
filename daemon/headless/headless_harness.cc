/*
 * Helpers shared by the harnesses: one finds the program to start, the other builds a run's log
 * callback.
 */
#include "daemon/headless/headless_harness.h"

namespace drav {

std::optional<std::string> HeadlessExecutable(const HarnessRegistry& registry, HarnessId id,
                                              const std::string& configured, const BinaryProbe& binaries) {
  const std::string command = registry.LaunchCommand(id, configured);
  if (command.empty()) return std::nullopt;
  return binaries.Resolve(command);
}

// The callback holds references, so `logger` and `message` must outlive it; the level is read
// once, here.
HeadlessLog HeadlessRunLog(const Logger& logger, const LogMessage& message) {
  const bool debug = logger.IsEnabled(LogLevel::kDebug);
  return [&logger, &message, debug](std::string_view line) {
    if (debug) logger.Log(message, line);
  };
}

}  // namespace drav
