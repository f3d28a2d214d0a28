#pragma once

// Watching the vendors' programs on disk, so that an upgraded or newly
// installed program is probed again and re-advertised.

#include <cstdint>
#include <optional>
#include <string>

#include "core/config/binary_probe.h"

namespace drav {

// One vendor program on disk; a missing program has no stat.
struct CliBinaryStat {
  std::string resolved_path;  // after following symbolic links to the final file
  int64_t size = 0;
  int64_t mtime_ticks = 0;  // last write, UTC, 100 ns ticks since 0001-01-01

  bool operator==(const CliBinaryStat&) const = default;
};

class VendorCliWatcher {
 public:
  // Resolves `program` through `binaries`, then through links; none when it
  // is not found or cannot be read.
  static std::optional<CliBinaryStat> StatCliBinary(const BinaryProbe& binaries, const std::string& program);
};

}  // namespace drav
