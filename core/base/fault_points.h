#pragma once

// Named points inside a multi-step write where a test makes the step fail,
// to see what the caller is left with. Production passes none.

#include <string_view>

#include "core/base/error.h"

namespace drav {

class FaultPoints {
 public:
  virtual ~FaultPoints() = default;
  // Called when the point `name` is reached; an error fails the step there.
  virtual Result<void> Hit(std::string_view name) const = 0;
};

}  // namespace drav
