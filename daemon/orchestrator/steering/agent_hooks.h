#pragma once

// The permission bridge's hooks for hosted agents: which agent a hook
// request belongs to, input waits, session starts, settled tools and
// subagents; the two one-shot timers that expire silent subagents and mark
// quiet terminal agents as waiting for input; and the agents' activity
// clocks, whose changes move the daemon status.
//
// Loop-only. Its timers run in the orchestrator's task scope.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/steering/agent_steering.h"
#include "daemon/orchestrator/steering/orchestrator_steering.h"

namespace drav {

class AgentActivityClock;

class AgentHooks {
 public:
  using AgentPtr = std::shared_ptr<AgentInstance>;

  static constexpr std::chrono::seconds kQuietTurn{8};
  static constexpr int64_t kSubagentStartTrustMs = 60'000;

  // `table`, `changed`, `prompts`, `resume_ledger`, `follow_ups` and `tasks`
  // must outlive it.
  AgentHooks(const Clock& clock, AgentTable& table, DaemonStatusNotifier& changed,
             IPromptBroker& prompts, IResumeLedger& resume_ledger,
             std::chrono::seconds codex_approval_wait, ISteeringFollowUps& follow_ups, TaskScope& tasks,
             CancelToken shutdown);
  AgentHooks(const AgentHooks&) = delete;
  AgentHooks& operator=(const AgentHooks&) = delete;

  std::optional<AttributedAgent> HandleAttributePermission(const PermissionAttribution& request) const;
  void HandleInputWait(const std::string& agent_id, bool waiting, bool from_subagent);
  void HandleSessionStart(const std::string& agent_id);
  void HandleToolSettled(const std::string& agent_id, const ToolSettledNotice& notice);
  void HandleSubagent(const std::string& agent_id, const std::string& subagent_id, bool live, int64_t at_ms);
  // Arms the quiet-turn timer's first scan (kQuietTurn from now).
  void StartHookTimers();
  // Disposal: neither timer is armed again.
  void CloseHookTimers();
  // True when an agent was marked quiet.
  bool RescheduleQuietTurn(bool pulse);
  void RescheduleSubagentExpiry(bool changed);
  // A launch's activity clock on the orchestrator's time source, whose
  // changes pulse the local status, re-arm the quiet-turn check and send a
  // daemon status report when a launch stage changes or a turn ends.
  std::shared_ptr<AgentActivityClock> CreateActivityClock();
  // A clock that goes on from a sequence number and an age (a participant
  // brought back after a restart).
  std::shared_ptr<AgentActivityClock> CreateActivityClock(int64_t initial_activity_seq, int64_t prior_age_ms);

 private:
  class ActivityObserver;
  struct HookTimer {
    bool closed = false;
    std::optional<CancelSource> armed;
  };
  void ArmHookTimer(HookTimer& timer, std::optional<std::chrono::nanoseconds> due, std::function<void()> fire);
  AttributedAgent Attributed(const AgentInstance& agent, const std::string& canonical_session) const;
  std::optional<std::chrono::seconds> PersonDeadlineOf(const AgentInstance& agent) const;
  void NoteSessionStarted(AgentInstance& agent);
  void Pulse() { changed_.Pulse(); }
  void Watch(std::string name, boost::asio::awaitable<void> task) { tasks_.Spawn(std::move(name), std::move(task)); }

  const Clock& clock_;
  AgentTable& table_;
  DaemonStatusNotifier& changed_;
  IPromptBroker& prompts_;
  IResumeLedger& resume_ledger_;
  const std::chrono::seconds codex_approval_wait_;
  ISteeringFollowUps& follow_ups_;
  TaskScope& tasks_;
  CancelToken shutdown_;
  // Made with the first activity clock; every agent's clock shares it.
  std::shared_ptr<ActivityObserver> activity_observer_;
  HookTimer subagent_timer_;
  HookTimer quiet_timer_;
};

}  // namespace drav
