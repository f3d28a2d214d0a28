// The orchestrator's periodic loops besides the status report: the agent
// heartbeat (30 s: quarantine retry, orphan sweep, reviewer reaping and
// parking, the stuck-start watchdog, run heartbeats), the hub ping (7 s),
// the token refresh, the spool drain and the title resolution (60 s each).
// Each loop waits one full period before its first tick, awaits its tick
// before the next wait, and ends when the shutdown token is cancelled.

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "daemon/orchestrator/agent_orchestrator.h"

#include "core/base/type_name.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLoopLogAgentStuck{
    12240, LogLevel::kWarning, "LogAgentStuck",
    "Agent {AgentId} stuck in Starting for {Seconds}s with no output (PID={Pid}, exited={Exited}), terminating"};
constexpr LogMessage kLoopLogLoopTickFaulted{12241, LogLevel::kWarning, "LogLoopTickFaulted", "{Loop}\n{Exception}"};

constexpr char kHeartbeatFaulted[] = "Heartbeat tick faulted — continuing loop";
constexpr char kTokenRefreshFaulted[] = "Token refresh tick faulted — continuing loop";
constexpr char kSpoolDrainFaulted[] = "Spool-drain tick faulted — continuing loop";
constexpr char kTitleResolveFaulted[] = "Title resolve tick faulted — continuing loop";

}  // namespace

void AgentOrchestrator::StartPeriodicLoops() {
  const OrchestratorLoopOptions& loops = options_.loops;
  if (!loops.link) return;
  const CancelToken token = shutdown_.Token();
  Watch("agent heartbeat loop", RunHeartbeatLoopAsync(token));
  if (loops.hub_ping) Watch("daemon heartbeat loop", RunDaemonHeartbeatLoopAsync(token));
  Watch("token refresh loop", RunTokenRefreshLoopAsync(token));
  // A null work's loop is not started.
  if (!dynamic_cast<NoPeriodicWork*>(parts_.spool_drain.get())) {
    Watch("spool drain loop",
          RunTickLoopAsync(
              loops.spool_drain_period, [work = parts_.spool_drain](CancelToken cancel) { return work->TickAsync(cancel); },
              kSpoolDrainFaulted, token));
  }
  if (!dynamic_cast<NoPeriodicWork*>(parts_.title_resolution.get())) {
    Watch("title resolve loop",
          RunTickLoopAsync(
              kTitleResolvePeriod,
              [work = parts_.title_resolution](CancelToken cancel) { return work->TickAsync(cancel); },
              kTitleResolveFaulted, token));
  }
}

// A failing tick is logged and the loop goes on: the stuck-start watchdog
// and the run heartbeats must outlive one bad agent record.
asio::awaitable<void> AgentOrchestrator::RunHeartbeatLoopAsync(CancelToken token) {
  while (co_await clock_.Wait(kAgentHeartbeatPeriod, token)) {
    try {
      AgentHeartbeatTick();
    } catch (...) {
      logger_.Log(kLoopLogLoopTickFaulted, kHeartbeatFaulted, Describe(std::current_exception()));
    }
  }
}

void AgentOrchestrator::AgentHeartbeatTick() {
  const CancelToken token = shutdown_.Token();
  if (options_.recovery) {
    // Each skips a tick while its previous pass still runs.
    Watch("kill quarantine retry", options_.recovery->RetryQuarantineOnceAsync(token));
    Watch("orphan sweep", options_.recovery->ReapOrphansOnceAsync(token));
  }
  // Reviewers past their limits. A park or reap claims its reviewer first,
  // so one picked again by an overlapping tick is ended once.
  for (ReapCandidate& candidate : FindReviewersToReap()) {
    std::string name = (candidate.park ? "reviewer park " : "reviewer reap ") + candidate.Id();
    if (candidate.park) {
      Watch(std::move(name), ParkReviewerAsync(std::move(candidate), token));
    } else {
      Watch(std::move(name), ReapReviewerAsync(std::move(candidate)));
    }
  }
  const auto now = clock_.UtcNow();
  for (const AgentPtr& agent : Agents()) {
    if (!IsActiveStatus(agent->status) || agent->is_private) continue;
    if (agent->status == agent_status::kStarting && now - agent->last_output_at > kStartupStallLimit) {
      const double seconds = std::chrono::duration<double>(now - agent->last_output_at).count();
      logger_.Log(kLoopLogAgentStuck, agent->id, fmt::format("{:.1f}", seconds),
                  agent->runtime ? agent->runtime->Pid() : 0,
                  agent->runtime && agent->runtime->HasExited() ? "True" : "False");
      if (!agent->stop_detail) agent->stop_detail = "agent_startup_timeout";
      Watch("stuck start stop " + agent->id, HandleStopAgent(agent->id));
      continue;
    }
    if (agent->registration_refused || !options_.loops.link) continue;
    options_.loops.link->EnqueueRunEvent(agent->id, AgentRunHeartbeat{.session_id = agent->session_id.value_or("")});
  }
}

asio::awaitable<void> AgentOrchestrator::RunDaemonHeartbeatLoopAsync(CancelToken token) {
  hub_ping_loop_ = std::make_unique<DaemonHeartbeatLoop>(executor_, *options_.loops.hub_ping, clock_,
                                                         DaemonHeartbeatLoop::kPingDeadline);
  co_await RunTickLoopAsync(
      std::chrono::duration_cast<std::chrono::seconds>(DaemonHeartbeatLoop::kTickInterval),
      [this](CancelToken cancel) { return hub_ping_loop_->TickAsync(std::move(cancel)); }, kHeartbeatFaulted, token);
}

asio::awaitable<void> AgentOrchestrator::RunTokenRefreshLoopAsync(CancelToken token) {
  std::shared_ptr<ISignInRefresh> sign_in = parts_.sign_in;
  token_refresh_loop_ = co_await sign_in->StartAsync(token);
  // A profile that sends no bearer token has nothing to refresh.
  if (!token_refresh_loop_) co_return;
  co_await sign_in->RefreshUserSubjectAsync(token);
  // The subject is refreshed after a failed tick too; a failure of its own
  // ends the loop.
  while (co_await clock_.Wait(kTokenRefreshPeriod, token)) {
    try {
      co_await token_refresh_loop_->TickAsync(token);
    } catch (...) {
      if (token.IsCancelled()) co_return;
      logger_.Log(kLoopLogLoopTickFaulted, kTokenRefreshFaulted, Describe(std::current_exception()));
    }
    co_await sign_in->RefreshUserSubjectAsync(token);
  }
}

asio::awaitable<void> AgentOrchestrator::RunTickLoopAsync(std::chrono::nanoseconds period,
                                                          std::function<asio::awaitable<void>(CancelToken)> tick,
                                                          std::string fault, CancelToken token) {
  while (co_await clock_.Wait(period, token)) {
    try {
      co_await tick(token);
    } catch (...) {
      // A tick cut short by the daemon's stop ends the loop quietly.
      if (token.IsCancelled()) co_return;
      logger_.Log(kLoopLogLoopTickFaulted, fault, Describe(std::current_exception()));
    }
  }
}

}  // namespace drav
