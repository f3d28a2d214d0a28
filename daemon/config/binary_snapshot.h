#pragma once

// What the daemon's own executable looked like when it started, so that a
// later update that replaces it can be noticed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/install_layouts.h"

namespace drav {

struct BinarySnapshot {
  // The program's path through its install layout's "current" entry, when
  // it has one, so that an update moving "current" is seen.
  std::string path;
  int64_t length = 0;
  int64_t last_write_ns = 0;  // nanoseconds since the Unix epoch, UTC
  // Where the layout's "current" link pointed; none outside a layout.
  std::optional<std::string> current_target;

  bool operator==(const BinarySnapshot&) const = default;

  // None for an absent path, a missing file, or any error while reading.
  static std::optional<BinarySnapshot> StatBinaryAt(std::optional<std::string_view> path, const PathExists& exists);
  // The running executable's path (/proc/self/exe), or none.
  static std::optional<std::string> RunningExecutablePath();
};

}  // namespace drav
