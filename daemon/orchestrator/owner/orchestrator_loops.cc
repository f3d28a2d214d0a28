/*
 * Runs the daemon's periodic work as coroutines: Start spawns one per loop into the shared task
 * scope, and each waits on the injected clock, runs a tick and waits again until the wait reports
 * that shutdown has come. The agent heartbeat tick is synchronous and only spawns its slow work,
 * while the other loops await theirs. A tick that throws is logged and the next wait begins. The
 * coroutines use this object's members through its pointer, so the object has to outlive them.
 */
#include <fmt/format.h>

#include <exception>
#include <utility>

#include "daemon/orchestrator/owner/orchestrator_loops.h"

#include "core/base/type_name.h"
#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/orchestrator/reaping/reviewer_reaping.h"
#include "daemon/orchestrator/resume/participant_tombstone_sweep.h"
#include "daemon/orchestrator/stop/agent_run_end.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLoopLogAgentStuck{
    1161485567, LogLevel::kWarning, "LogAgentStuck",
    "Agent {AgentId} stuck in Starting for {Seconds}s with no output (PID={Pid}, exited={Exited}), terminating"};
// The first field takes one of the fixed texts below, which tells the loops apart in the log; the
// second takes the described exception.
constexpr LogMessage kLoopLogLoopTickFaulted{1073077717, LogLevel::kWarning, "LogLoopTickFaulted", "{Loop}\n{Exception}"};

constexpr char kHeartbeatFaulted[] = "Heartbeat tick faulted — continuing loop";
constexpr char kTokenRefreshFaulted[] = "Token refresh tick faulted — continuing loop";
constexpr char kSpoolDrainFaulted[] = "Spool-drain tick faulted — continuing loop";
constexpr char kTitleResolveFaulted[] = "Title resolve tick faulted — continuing loop";

}  // namespace

OrchestratorLoops::OrchestratorLoops(asio::any_io_executor executor, const Clock& clock, AgentTable& table,
                                     AgentProcessRecovery* recovery, ParticipantTombstoneSweep& tombstones,
                                     ReviewerReaping& reaping, AgentRunEnd& run_end,
                                     const OrchestratorLoopOptions& options, OrchestratorLoopParts parts,
                                     TaskScope& tasks, CancelToken shutdown, Logger logger)
    : executor_(std::move(executor)),
      clock_(clock),
      table_(table),
      recovery_(recovery),
      tombstones_(tombstones),
      reaping_(reaping),
      run_end_(run_end),
      options_(options),
      parts_(std::move(parts)),
      tasks_(tasks),
      shutdown_(std::move(shutdown)),
      logger_(std::move(logger)) {}

void OrchestratorLoops::Start() {
  const OrchestratorLoopOptions& loops = options_;
  if (!loops.link) return;
  const CancelToken token = shutdown_;
  Watch("agent heartbeat loop", RunHeartbeatLoopAsync(token));
  // The ping loop dereferences hub_ping without testing it, so this condition is what keeps it
  // from starting when none is configured.
  if (loops.hub_ping) Watch("daemon heartbeat loop", RunDaemonHeartbeatLoopAsync(token));
  Watch("token refresh loop", RunTokenRefreshLoopAsync(token));
  // An unscheduled work's loop is not started.
  if (parts_.spool_drain->Scheduled()) {
    // The lambda holds its own handle to the work, so a tick does not read parts_ through this
    // object. The title loop below does the same.
    Watch("spool drain loop",
          RunTickLoopAsync(
              loops.spool_drain_period, [work = parts_.spool_drain](CancelToken cancel) { return work->TickAsync(cancel); },
              kSpoolDrainFaulted, token));
  }
  if (parts_.title_resolution->Scheduled()) {
    Watch("title resolve loop",
          RunTickLoopAsync(
              loops.title_resolve_period,
              [work = parts_.title_resolution](CancelToken cancel) { return work->TickAsync(cancel); },
              kTitleResolveFaulted, token));
  }
}

// A failing tick is logged and the loop goes on: the stuck-start watchdog
// and the run heartbeats must outlive one bad agent record.
asio::awaitable<void> OrchestratorLoops::RunHeartbeatLoopAsync(CancelToken token) {
  // The period starts again only after the tick returns, but the tasks it spawned are not awaited
  // and may still be running when the next tick begins.
  while (co_await clock_.Wait(options_.agent_heartbeat_period, token)) {
    try {
      AgentHeartbeatTick();
    } catch (...) {
      // The tick has no suspension point that shutdown could cut short, so there is no
      // cancellation test here as in RunTickLoopAsync; whatever arrives is logged.
      logger_.Log(kLoopLogLoopTickFaulted, kHeartbeatFaulted, Describe(std::current_exception()));
    }
  }
}

// Nothing is awaited here, so one slow sweep cannot delay the watchdog or the run heartbeats. An
// exception part way through skips the rest of this tick, including agents not yet visited, and
// they are looked at again on the next one.
void OrchestratorLoops::AgentHeartbeatTick() {
  const CancelToken token = shutdown_;
  if (recovery_) {
    // Each skips a tick while its previous pass still runs.
    Watch("kill quarantine retry", recovery_->RetryQuarantineOnceAsync(token));
    Watch("orphan sweep", recovery_->ReapOrphansOnceAsync(token));
  }
  // Returns at once while the previous tick's sweep still runs.
  Watch("participant tombstone sweep", tombstones_.SweepParticipantTombstonesAsync());
  // Reviewers past their limits. A park or reap claims its reviewer first,
  // so one picked again by an overlapping tick is ended once.
  for (ReapCandidate& candidate : reaping_.FindReviewersToReap()) {
    // The name is built before the candidate is moved into its task, because Id() reads through
    // the agent pointer that the move takes away.
    std::string name = (candidate.park ? "reviewer park " : "reviewer reap ") + candidate.Id();
    if (candidate.park) {
      Watch(std::move(name), reaping_.ParkReviewerAsync(std::move(candidate), token));
    } else {
      // A reap waits on the shutdown token that ReviewerReaping was built with, so only the park
      // is handed one.
      Watch(std::move(name), reaping_.ReapReviewerAsync(std::move(candidate)));
    }
  }
  const auto now = clock_.UtcNow();
  for (const std::shared_ptr<AgentInstance>& agent : table_.Agents()) {
    if (!IsActiveStatus(agent->status) || agent->is_private) continue;
    // The test is strict and runs once a tick: with 30 s between ticks, an agent quiet for exactly
    // 90 s is passed over and caught at about 120 s. Running agents are not subject to it, however
    // long they stay quiet.
    if (agent->status == agent_status::kStarting && now - agent->last_output_at > kStartupStallLimit) {
      const double seconds = std::chrono::duration<double>(now - agent->last_output_at).count();
      logger_.Log(kLoopLogAgentStuck, agent->id, fmt::format("{:.1f}", seconds),
                  agent->runtime->Pid(),
                  agent->runtime->HasExited() ? "True" : "False");
      // A detail set earlier is kept, so the first recorded cause of the stop wins.
      if (!agent->stop_detail) agent->stop_detail = "agent_startup_timeout";
      Watch("stuck start stop " + agent->id, run_end_.HandleStopAgent(agent->id));
      // An agent being stopped gets no run heartbeat from this tick.
      continue;
    }
    // The tick is public and can be called without Start, so the link is tested here as well. An
    // agent whose registration was refused sends no heartbeat, though the stall watchdog above
    // still covers it.
    if (agent->registration_refused || !options_.link) continue;
    options_.link->get().EnqueueRunEvent(agent->id, AgentRunHeartbeat{.session_id = agent->session_id.value_or("")});
  }
}

asio::awaitable<void> OrchestratorLoops::RunDaemonHeartbeatLoopAsync(CancelToken token) {
  // Kept in a member because the tick lambda reaches it through this; it must exist before the
  // first tick runs.
  hub_ping_loop_ = std::make_unique<DaemonHeartbeatLoop>(executor_, options_.hub_ping->get(), clock_,
                                                         DaemonHeartbeatLoop::kPingDeadline);
  co_await RunTickLoopAsync(
      std::chrono::duration_cast<std::chrono::seconds>(DaemonHeartbeatLoop::kTickInterval),
      [this](CancelToken cancel) { return hub_ping_loop_->TickAsync(std::move(cancel)); }, kHeartbeatFaulted, token);
}

asio::awaitable<void> OrchestratorLoops::RunTokenRefreshLoopAsync(CancelToken token) {
  std::shared_ptr<ISignInRefresh> sign_in = parts_.sign_in;
  // This call and the first subject refresh stand outside the try, so a failure in either ends the
  // loop before its first wait.
  token_refresh_loop_ = co_await sign_in->StartAsync(token);
  // A profile that sends no bearer token has nothing to refresh.
  if (!token_refresh_loop_) co_return;
  // The subject is refreshed once at start, not a whole period later.
  co_await sign_in->RefreshUserSubjectAsync(token);
  // The subject is refreshed after a failed tick too; a failure of its own
  // ends the loop.
  while (co_await clock_.Wait(kTokenRefreshPeriod, token)) {
    try {
      co_await token_refresh_loop_->TickAsync(token);
    } catch (...) {
      // On shutdown the loop ends here, before the subject refresh below is attempted.
      if (token.IsCancelled()) co_return;
      logger_.Log(kLoopLogLoopTickFaulted, kTokenRefreshFaulted, Describe(std::current_exception()));
    }
    co_await sign_in->RefreshUserSubjectAsync(token);
  }
}

// The tick function and the fault text are taken by value so that they live in the coroutine's
// frame; references to the caller's temporaries would dangle after the first suspension.
asio::awaitable<void> OrchestratorLoops::RunTickLoopAsync(std::chrono::nanoseconds period,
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
