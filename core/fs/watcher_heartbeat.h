#pragma once

// A watcher's heartbeat file: the time of its last sign of life, as one
// ISO 8601 date-time with seven fraction digits and the offset
// ("2025-03-01T10:00:00.1234567+00:00").

#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/json/values.h"

namespace drav {

struct WatcherHeartbeat {
  // Replaces the file as a whole (creating its directory, owner-only, when
  // missing). Not synced to disk: a heartbeat lost to a crash is harmless.
  static Result<void> Touch(const std::string& path, json::DateTimeOffset now);
  // The recorded time (surrounding white space allowed), or none for a
  // missing, unreadable or unparseable file.
  static std::optional<json::DateTimeOffset> Read(const std::string& path);

  // The file's text for `time`.
  static std::string Format(json::DateTimeOffset time);
};

}  // namespace drav
