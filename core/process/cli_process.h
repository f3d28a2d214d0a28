#pragma once

// Starting a vendor program for a headless run or a probe, with one log line
// when it cannot be started.

#include <functional>
#include <optional>
#include <string_view>

#include "core/process/process_spawn.h"

namespace drav {

struct CliProcess {
  // The started child, or none after logging "Failed to start <program>:
  // std::system_error: <reason>".
  static std::optional<SpawnedChild> TryStart(const SpawnRequest& request,
                                              const std::function<void(std::string_view)>& log);
};

}  // namespace drav
