#pragma once

#include <cstdint>
#include <string>

namespace drav {

// One vendor program on disk; a missing program has no stat.
struct CliBinaryStat {
  std::string resolved_path;  // after following symbolic links to the final file
  int64_t size = 0;
  int64_t mtime_ticks = 0;  // last write, UTC, 100 ns ticks since 0001-01-01

  bool operator==(const CliBinaryStat&) const = default;
};

}  // namespace drav
