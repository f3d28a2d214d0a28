#pragma once

// The orchestrator's periodic loops besides the status report: the agent
// heartbeat (30 s: quarantine retry, orphan sweep, participant tombstone
// sweep, reviewer reaping and parking, the stuck-start watchdog, run
// heartbeats), the hub ping (7 s), the token refresh, the spool drain and
// the title resolution (60 s each).
// Each loop waits one full period before its first tick, awaits its tick
// before the next wait, and ends when the shutdown token is cancelled.
//
// Loop-only: it reads the agent table on the executor it was built with.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/hub/daemon_heartbeat.h"
#include "daemon/hub/hub_credentials.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/orchestrator_link.h"

namespace drav {

class AgentProcessRecovery;
class AgentRunEnd;
class ParticipantTombstoneSweep;
class ReviewerReaping;

// The loops' work built elsewhere, each required: the stored sign-in the
// token refresh uses, and the spool drain and the title resolution
// (an unscheduled one: that loop does not run).
struct OrchestratorLoopParts {
  Shared<ISignInRefresh> sign_in;
  Shared<IPeriodicWork> spool_drain;
  Shared<IPeriodicWork> title_resolution;
};

class OrchestratorLoops {
 public:
  static constexpr std::chrono::seconds kTokenRefreshPeriod{60};
  // An agent still starting this long after its last output is stopped.
  static constexpr std::chrono::seconds kStartupStallLimit{90};

  // `recovery` may be null (no state directory): no quarantine retry and
  // no orphan sweep then. A stuck start is stopped through `run_end`; the
  // loops and what their ticks start run in `tasks`.
  OrchestratorLoops(boost::asio::any_io_executor executor, const Clock& clock, AgentTable& table,
                    AgentProcessRecovery* recovery, ParticipantTombstoneSweep& tombstones, ReviewerReaping& reaping,
                    AgentRunEnd& run_end, const OrchestratorLoopOptions& options, OrchestratorLoopParts parts,
                    TaskScope& tasks, CancelToken shutdown, Logger logger);
  OrchestratorLoops(const OrchestratorLoops&) = delete;
  OrchestratorLoops& operator=(const OrchestratorLoops&) = delete;

  // Starts the loops; without a link none runs.
  void Start();

  // One agent-heartbeat tick: quarantine retry, orphan sweep and tombstone
  // sweep started, the stuck-start watchdog, and a run heartbeat per
  // reported agent.
  void AgentHeartbeatTick();

 private:
  boost::asio::awaitable<void> RunHeartbeatLoopAsync(CancelToken token);
  boost::asio::awaitable<void> RunDaemonHeartbeatLoopAsync(CancelToken token);
  boost::asio::awaitable<void> RunTokenRefreshLoopAsync(CancelToken token);
  // Ticks `tick` every `period`; a failing tick is logged with `fault`.
  boost::asio::awaitable<void> RunTickLoopAsync(std::chrono::nanoseconds period,
                                                std::function<boost::asio::awaitable<void>(CancelToken)> tick,
                                                std::string fault, CancelToken token);
  void Watch(std::string name, boost::asio::awaitable<void> task) { tasks_.Spawn(std::move(name), std::move(task)); }

  boost::asio::any_io_executor executor_;
  const Clock& clock_;
  AgentTable& table_;
  AgentProcessRecovery* recovery_;
  ParticipantTombstoneSweep& tombstones_;
  ReviewerReaping& reaping_;
  AgentRunEnd& run_end_;
  const OrchestratorLoopOptions& options_;
  OrchestratorLoopParts parts_;
  TaskScope& tasks_;
  CancelToken shutdown_;
  Logger logger_;

  std::unique_ptr<DaemonHeartbeatLoop> hub_ping_loop_;
  std::shared_ptr<TokenRefreshLoop> token_refresh_loop_;
};

}  // namespace drav
