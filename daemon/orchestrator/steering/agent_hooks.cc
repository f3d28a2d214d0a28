// The permission bridge's hooks for hosted agents: which agent a hook
// request belongs to, input waits, session starts, settled tools and
// subagents, and the two one-shot timers that expire silent subagents and
// mark quiet terminal agents as waiting for input.

#include <boost/asio/awaitable.hpp>

#include "core/control/permission_messages.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/steering/agent_hooks.h"

namespace drav {

namespace asio = boost::asio;

namespace {

std::string_view WithoutTrailingSeparator(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

AgentHooks::AgentHooks(const Clock& clock, AgentTable& table, DaemonStatusNotifier& changed,
                       IPromptBroker& prompts, IResumeLedger& resume_ledger,
                       std::chrono::seconds codex_approval_wait, ISteeringFollowUps& follow_ups, TaskScope& tasks,
                       CancelToken shutdown)
    : clock_(clock),
      table_(table),
      changed_(changed),
      prompts_(prompts),
      resume_ledger_(resume_ledger),
      codex_approval_wait_(codex_approval_wait),
      follow_ups_(follow_ups),
      tasks_(tasks),
      shutdown_(std::move(shutdown)) {}

std::optional<std::chrono::seconds> AgentHooks::PersonDeadlineOf(const AgentInstance& agent) const {
  if (agent.approvals_reviewer != "auto_review" || agent.RuntimeTransport() != "app-server") return std::nullopt;
  return std::max(codex_approval_wait_, std::chrono::seconds(1));
}

AttributedAgent AgentHooks::Attributed(const AgentInstance& agent, const std::string& canonical_session) const {
  const bool fresh = agent.bridged_since_start && agent.session_id &&
                     PermissionWire::Canonical(*agent.session_id) == canonical_session;
  return AttributedAgent{.agent_id = agent.id,
                         .policy_snapshot = agent.policy_snapshot,
                         .approvals_reviewer = agent.approvals_reviewer,
                         .person_deadline = PersonDeadlineOf(agent),
                         .policy_unavailable = agent.policy_unavailable,
                         .bridged_since_start = fresh,
                         .unattended = agent.kind == LaunchKind::kReviewFlow};
}

std::optional<AttributedAgent> AgentHooks::HandleAttributePermission(const PermissionAttribution& request) const {
  const std::optional<std::string> session = PermissionWire::Canonical(request.session_id);
  if (!session) return std::nullopt;
  const std::vector<AgentPtr> agents = table_.Agents();
  // Each rule needs exactly one match; otherwise the next rule decides.
  const auto single = [&](const std::function<bool(const AgentInstance&)>& matches) -> AgentPtr {
    AgentPtr found;
    for (const AgentPtr& agent : agents) {
      if (!matches(*agent)) continue;
      if (found) return nullptr;
      found = agent;
    }
    return found;
  };
  const std::string named = request.agent_id.value_or("");
  std::vector<std::function<bool(const AgentInstance&)>> rules;
  if (!named.empty()) {
    rules.emplace_back([&](const AgentInstance& agent) { return agent.id == named; });
    if (const std::optional<std::string> canonical = PermissionWire::Canonical(named)) {
      rules.emplace_back(
          [canonical](const AgentInstance& agent) { return PermissionWire::Canonical(agent.id) == canonical; });
    }
  }
  // The session the agent's transcript names, or before that is read, the
  // one its launch pinned: a call with another agent's pinned session is
  // that agent's.
  rules.emplace_back([&](const AgentInstance& agent) {
    const std::optional<std::string>& known = agent.session_id ? agent.session_id : agent.vendor_session;
    return known && PermissionWire::Canonical(*known) == session;
  });
  const std::string cwd = request.cwd.value_or("");
  if (!cwd.empty()) {
    // Only an agent whose session is not known yet: no agent holds the
    // request's session, so an agent with a session of its own would have
    // another session's call decided under its policy. Ordinal: on Linux
    // two spellings that differ in case are two checkouts.
    rules.emplace_back([&](const AgentInstance& agent) {
      if (agent.session_id) return false;
      const std::optional<std::string> root = AgentWorktreePath(agent);
      return root && WithoutTrailingSeparator(*root) == WithoutTrailingSeparator(cwd);
    });
  }
  for (const auto& rule : rules) {
    if (AgentPtr match = single(rule)) return Attributed(*match, *session);
  }
  return std::nullopt;
}

void AgentHooks::NoteSessionStarted(AgentInstance& agent) {
  const bool unconfirmed = agent.runtime->LaunchPromptUnconfirmed();
  agent.runtime->NoteSessionStarted();
  if (unconfirmed) Pulse();
}

void AgentHooks::HandleInputWait(const std::string& agent_id, bool waiting, bool from_subagent) {
  AgentPtr agent = table_.Find(agent_id);
  if (!agent) return;
  if (agent->activity_clock) agent->activity_clock->SetAwaitingInput(waiting, !from_subagent);
  if (from_subagent) return;
  // The agent's own turn began or ended: the runtime hears that a turn was
  // relayed, which is the proof that what it pasted was submitted (without
  // it, a launch prompt is never confirmed and the runtime presses Enter
  // again into whatever the program shows by then, a permission question
  // included). A turn relayed also tells of the session's start.
  const bool unconfirmed = agent->runtime->LaunchPromptUnconfirmed();
  agent->runtime->NoteTurnRelayed();
  if (unconfirmed) Pulse();
}

void AgentHooks::HandleSessionStart(const std::string& agent_id) {
  if (AgentPtr agent = table_.Find(agent_id)) NoteSessionStarted(*agent);
}

void AgentHooks::HandleToolSettled(const std::string& agent_id, const ToolSettledNotice& notice) {
  if (notice.tool_use_id) {
    prompts_.WithdrawTool(agent_id, notice);
  } else {
    prompts_.WithdrawTurn(agent_id, notice);
  }
}

void AgentHooks::HandleSubagent(const std::string& agent_id, const std::string& subagent_id, bool live,
                                       int64_t at_ms) {
  AgentPtr agent = table_.Find(agent_id);
  if (!agent || !agent->activity_clock) return;
  bool changed = false;
  if (live) {
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.UtcNow().time_since_epoch()).count();
    // Compared as a difference of two clock readings, without overflow for
    // a stamp from far away.
    if (at_ms < now_ms && now_ms - at_ms > kSubagentStartTrustMs) return;
    changed = agent->activity_clock->SubagentSeen(subagent_id, at_ms);
  } else {
    changed = agent->activity_clock->SubagentStopped(subagent_id, at_ms);
  }
  RescheduleSubagentExpiry(changed);
}

void AgentHooks::ArmHookTimer(HookTimer& timer, std::optional<std::chrono::nanoseconds> due,
                                     std::function<void()> fire) {
  if (timer.armed) timer.armed->Cancel();
  timer.armed.reset();
  if (!due || timer.closed) return;
  timer.armed.emplace(CancelSource::LinkedTo(shutdown_));
  Watch("hook timer", [](const Clock& clock, std::chrono::nanoseconds after, CancelToken cancel,
                         std::function<void()> fire) -> asio::awaitable<void> {
    if (co_await clock.Wait(after, cancel)) fire();
  }(clock_, *due, timer.armed->Token(), std::move(fire)));
}

void AgentHooks::RescheduleSubagentExpiry(bool changed) {
  if (subagent_timer_.closed) return;
  bool expired = false;
  std::optional<std::chrono::milliseconds> next;
  for (const AgentPtr& agent : table_.Agents()) {
    if (!agent->activity_clock) continue;
    const AgentActivityClock::SubagentExpiries expiries = agent->activity_clock->TakeSubagentExpiries();
    expired = expired || expiries.any_expired;
    if (expiries.next_pending && (!next || expiries.next_in < *next)) next = expiries.next_in;
  }
  ArmHookTimer(subagent_timer_, next, [this] { RescheduleSubagentExpiry(false); });
  const bool marked = RescheduleQuietTurn(false);
  if (changed || expired || marked) Pulse();
}

bool AgentHooks::RescheduleQuietTurn(bool pulse) {
  if (quiet_timer_.closed) return false;
  bool marked = false;
  std::optional<std::chrono::milliseconds> next;
  for (const AgentPtr& agent : table_.Agents()) {
    if (agent->status != agent_status::kRunning || !agent->activity_clock || !agent->HasTerminal()) {
      continue;
    }
    if (agent->activity_clock->TryMarkQuiet(kQuietTurn)) {
      resume_ledger_.PersistWaitingSoon(agent);
      marked = true;
    } else if (const AgentActivityClock::QuietVerdict due = agent->activity_clock->QuietDue(kQuietTurn); due.eligible) {
      if (!next || due.remaining < *next) next = due.remaining;
    }
  }
  ArmHookTimer(quiet_timer_, next, [this] { RescheduleQuietTurn(true); });
  if (pulse && marked) Pulse();
  return marked;
}

// The agents' activity clocks move the status: a launch stage or a turn's
// end is reported at once, a change of waiting reschedules the quiet turn.
class AgentHooks::ActivityObserver final : public IActivityObserver {
 public:
  explicit ActivityObserver(AgentHooks& owner) : owner_(owner) {}
  void OnAwaitingInputChanged(bool) override {
    owner_.Pulse();
    owner_.RescheduleQuietTurn(true);
  }
  void OnSettledChanged() override {}
  void OnTurnAttestedChanged() override { owner_.Pulse(); }
  void OnLaunchStageChanged() override {
    owner_.Pulse();
    owner_.Watch("status report after a launch stage", owner_.follow_ups_.SendStatusReportAsync());
  }
  void OnTurnEnded() override {
    owner_.Watch("status report after a turn", owner_.follow_ups_.SendStatusReportAsync());
  }

 private:
  AgentHooks& owner_;
};

std::shared_ptr<AgentActivityClock> AgentHooks::CreateActivityClock() { return CreateActivityClock(1, 0); }

std::shared_ptr<AgentActivityClock> AgentHooks::CreateActivityClock(int64_t initial_activity_seq,
                                                                    int64_t prior_age_ms) {
  if (!activity_observer_) activity_observer_ = std::make_shared<ActivityObserver>(*this);
  return std::make_shared<AgentActivityClock>(clock_, *activity_observer_, initial_activity_seq, prior_age_ms);
}

void AgentHooks::StartHookTimers() {
  ArmHookTimer(quiet_timer_, kQuietTurn, [this] { RescheduleQuietTurn(true); });
}

void AgentHooks::CloseHookTimers() {
  subagent_timer_.closed = true;
  quiet_timer_.closed = true;
  for (HookTimer* timer : {&subagent_timer_, &quiet_timer_}) {
    if (timer->armed) timer->armed->Cancel();
    timer->armed.reset();
  }
}

}  // namespace drav
