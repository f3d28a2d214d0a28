#pragma once

// The Codex turn probe: after a delivery to Codex in a terminal, whether a
// turn really started, seen as the rollout file growing (or, for a
// review-flow reviewer, whose round is confirmed and resubmitted once, a
// turn attested on the activity clock). Only the newest delivery's probe
// reports.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/shared.h"
#include "core/json/values.h"
#include "daemon/orchestrator/steering/terminal_turn_probe.h"

namespace drav {

// What the probe keeps of one agent between its deliveries: the generation
// of the newest delivery's probe, the only one that still reports.
struct CodexProbeRounds {
  int64_t generation = 0;
};

// What a Codex terminal delivery measured inside the section, for the turn
// probe armed after it.
struct CodexProbeArm {
  bool length_known = false;
  int64_t length = 0;
  int64_t turn_attestations = 0;
  int64_t generation = 0;
  // The agent's rounds, which a later delivery moves past `generation`.
  std::shared_ptr<const CodexProbeRounds> rounds;
};

class CodexTerminalTurnProbe final : public ITerminalTurnProbe {
 public:
  // A reviewer whose Codex round did not start is ended with this grace.
  static constexpr std::chrono::seconds kUnstartedRoundTerminateGrace{10};

  explicit CodexTerminalTurnProbe(const TerminalTurnProbeParts& parts) : parts_(parts) {}

  std::unique_ptr<IStartedTurnProbe> Start(std::shared_ptr<AgentInstance> agent) override;
  int64_t StartedFor(const std::shared_ptr<AgentInstance>& agent) const override;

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

  // The rounds of `agent`, made at its first probed delivery; those of
  // agents gone are forgotten then.
  Shared<CodexProbeRounds> RoundsOf(const std::shared_ptr<AgentInstance>& agent);

  const TerminalTurnProbeParts parts_;
  // By the agent itself, not its id: an agent that takes the place of
  // another under the same id starts its own rounds.
  std::map<std::weak_ptr<AgentInstance>, Shared<CodexProbeRounds>, std::owner_less<std::weak_ptr<AgentInstance>>>
      rounds_;
};

}  // namespace drav
