#pragma once

// The Codex turn probe: after a delivery to Codex in a terminal, whether a
// turn really started, seen as the rollout file growing (or, for a
// review-flow reviewer, whose round is confirmed and resubmitted once, a
// turn attested on the activity clock). Only the newest delivery's probe
// reports.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json/values.h"
#include "daemon/orchestrator/steering/terminal_turn_probe.h"

namespace drav {

// What a Codex terminal delivery measured inside the section, for the turn
// probe armed after it.
struct CodexProbeArm {
  bool length_known = false;
  int64_t length = 0;
  int64_t turn_attestations = 0;
  int64_t generation = 0;
};

class CodexTerminalTurnProbe final : public ITerminalTurnProbe {
 public:
  // A reviewer whose Codex round did not start is ended with this grace.
  static constexpr std::chrono::seconds kUnstartedRoundTerminateGrace{10};

  explicit CodexTerminalTurnProbe(const TerminalTurnProbeParts& parts) : parts_(parts) {}

  std::unique_ptr<IStartedTurnProbe> Start(std::shared_ptr<AgentInstance> agent) override;

 private:
  class Started;

  void Arm(std::shared_ptr<AgentInstance> agent, CodexProbeArm probe, std::optional<json::Guid> dispatch_id);
  boost::asio::awaitable<void> ObserveAsync(std::shared_ptr<AgentInstance> agent, std::string path, CodexProbeArm probe,
                                            std::optional<json::Guid> dispatch_id);
  boost::asio::awaitable<void> FailUnstartedRoundAsync(std::shared_ptr<AgentInstance> agent,
                                                       std::optional<json::Guid> dispatch_id, bool resubmit_written);
  void Watch(std::string name, boost::asio::awaitable<void> task) {
    parts_.tasks.Spawn(std::move(name), std::move(task));
  }

  const TerminalTurnProbeParts parts_;
};

}  // namespace drav
