#pragma once

// The permission bits of what only the daemon's user may use.

#include <sys/types.h>

namespace drav {

inline constexpr mode_t kOwnerOnlyFileMode = 0600;
inline constexpr mode_t kOwnerOnlyDirectoryMode = 0700;

}  // namespace drav
