#pragma once

// The observer of an activity clock that a test builds outside the
// orchestrator's table, where nobody watches it. It keeps no state, so every
// clock can share the one instance.

#include "daemon/orchestrator/agent_activity_clock.h"

namespace drav::testing_support {

inline IActivityObserver& UnwatchedActivity() {
  static NoActivityObserver observer;
  return observer;
}

}  // namespace drav::testing_support
