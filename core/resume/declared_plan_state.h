#pragma once

// Whether a session's declared plan is finished, from the server's
// description of the plan: the takeover skips finished plans.

#include <cstdint>

#include "core/json/values.h"

namespace drav {

class DeclaredPlanState {
 public:
  // `progress` and `is_complete` are the plan's members of those names
  // (undefined when absent). The progress's boolean "finished" decides when
  // present; otherwise a plan is finished when its total is known, its
  // completed count equals its total and the plan is marked complete. A
  // progress that is not an object is not finished.
  static bool IsFinished(const json::JsonElement& progress, const json::JsonElement& is_complete);
  // True only for the JSON literal true.
  static bool IsTrue(const json::JsonElement& node);
  // A whole number within the signed 32-bit range; 0 for anything else.
  static int32_t IntOrZero(const json::JsonElement& node);
};

}  // namespace drav
