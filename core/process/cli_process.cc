/*
 * Starts a child through SpawnChild and turns a failure into an empty answer, logged only when
 * `log` holds a function.
 */
#include "core/process/cli_process.h"

#include <string>

namespace drav {

std::optional<SpawnedChild> CliProcess::TryStart(const SpawnRequest& request,
                                                 const std::function<void(std::string_view)>& log) {
  auto child = SpawnChild(request);
  if (child) return std::move(*child);
  if (log) log("Failed to start " + request.file_name + ": std::system_error: " + child.error().system.message());
  return std::nullopt;
}

}  // namespace drav
