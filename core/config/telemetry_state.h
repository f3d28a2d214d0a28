#pragma once

// The command-line tool's two usage-reporting state files. The daemon only
// shares their shape: it never opens these files and reports no usage data.

#include <optional>
#include <string>

#include "core/json/json.h"

namespace drav {

struct TelemetryStateFile {
  // The saved choice; none (written as null) until the user has chosen.
  std::optional<bool> enabled;
  bool notice_shown = false;

  bool operator==(const TelemetryStateFile&) const = default;
  static constexpr auto kJson =
      json::Record("TelemetryStateFile", json::Member("enabled", &TelemetryStateFile::enabled),
                   json::Member("notice_shown", &TelemetryStateFile::notice_shown));
};

struct TelemetryDeviceIdFile {
  // The pseudonymous device identity, compared exactly.
  std::optional<std::string> id;

  bool operator==(const TelemetryDeviceIdFile&) const = default;
  static constexpr auto kJson =
      json::Record("TelemetryDeviceIdFile", json::Member("id", &TelemetryDeviceIdFile::id));
};

}  // namespace drav
