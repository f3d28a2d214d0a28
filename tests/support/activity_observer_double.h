#pragma once

// The observer of an activity clock that a test builds outside the
// orchestrator's table, where nobody watches it. It keeps no state, so every
// clock can share the one instance.

#include "daemon/orchestrator/agent_activity_clock.h"

namespace drav::testing_support {

// A clock nobody watches (an agent outside the orchestrator's table).
class NoActivityObserver final : public IActivityObserver {
 public:
  void OnAwaitingInputChanged(bool) override {}
  void OnSettledChanged() override {}
  void OnTurnAttestedChanged() override {}
  void OnLaunchStageChanged() override {}
  void OnTurnEnded() override {}
};

inline IActivityObserver& UnwatchedActivity() {
  static NoActivityObserver observer;
  return observer;
}

}  // namespace drav::testing_support
