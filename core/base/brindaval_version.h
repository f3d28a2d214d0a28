#pragma once

// The tool's own version, as the build stamps it.

#include <string>
#include <string_view>

namespace drav {

struct BrindavalVersion {
  // The stamped version, possibly with "+" and build metadata; "unknown"
  // when the build stamped none.
  static std::string_view Current();
  // `version` cut before its first "+", or unchanged when it has none.
  static std::string_view Display(std::string_view version);
};

}  // namespace drav
