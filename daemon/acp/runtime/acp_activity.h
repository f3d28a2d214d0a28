#pragma once

// What a hosted runtime (ACP or Codex app-server) tells the agent's
// activity clock.

#include <string>

namespace drav {

// The runtime's view of the agent's activity clock, which belongs to the
// orchestrator.
class IAcpActivity {
 public:
  virtual ~IAcpActivity() = default;
  // Something the person should count as activity happened.
  virtual void Advance() = 0;
  // "spawned", "initialized", "session_created", "model_set".
  virtual void SetLaunchStage(std::string stage) = 0;
  // The launch reached its session: no stage is shown any more.
  virtual void ClearLaunchStage() = 0;
  virtual void SetTurnInFlight(bool in_flight) = 0;
};

}  // namespace drav
