#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "core/json/values.h"

namespace drav {

// The last-write time of a stat result in UTC, as 100 ns ticks since
// 0001-01-01.
inline int64_t LastWriteTicks(const struct stat& facts) {
  const int64_t unix_nanos = static_cast<int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec;
  return json::DateTimeOffset::FromUnixNanos(unix_nanos).utc_ticks;
}

}  // namespace drav
