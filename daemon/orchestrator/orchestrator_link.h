#pragma once

// What the orchestrator's periodic loops and its re-registration after a
// reconnect need of the rest of the daemon: the hub calls they make, the hub
// ping, the token refresh and the ticks of subsystems built elsewhere. The
// host fills them; where a subsystem is not built, the host passes its own
// null object.

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/agent_control_records.h"
#include "core/contracts/agent_report_records.h"
#include "core/json/values.h"
#include "daemon/hub/agent_run_event_queue.h"
#include "daemon/hub/daemon_heartbeat.h"
#include "daemon/hub/hub_credentials.h"

namespace drav {

class AgentInstance;
class ITerminalDialogReportSink;

class IOrchestratorLink {
 public:
  virtual ~IOrchestratorLink() = default;
  virtual boost::asio::awaitable<Result<AgentRegisteredResponse>> AgentRegisteredAsync(AgentRegistered registration) = 0;
  virtual boost::asio::awaitable<Result<void>> SendTerminalDimensionsAsync(std::string agent_id, int32_t columns,
                                                                           int32_t rows) = 0;
  // Best effort: the hub logs its own failure.
  virtual boost::asio::awaitable<void> ReportAgentCommandsAsync(ReportAgentCommandsArgs args) = 0;
  // Queued for posting; never waits.
  virtual void EnqueueRunEvent(std::string agent_id, AgentRunEvent event) = 0;
};

// The profile's stored sign-in, as the token refresh loop uses it.
class ISignInRefresh {
 public:
  virtual ~ISignInRefresh() = default;
  // The token refresher; none when the profile sends no bearer token (no
  // refresh loop then).
  virtual boost::asio::awaitable<std::shared_ptr<TokenRefreshLoop>> StartAsync(CancelToken cancel) = 0;
  // Run once before the first refresh tick and after each.
  virtual boost::asio::awaitable<void> RefreshUserSubjectAsync(CancelToken cancel) = 0;
};

// One tick of a periodic piece of work built elsewhere (the spool drain,
// the title resolution). A failing tick is logged and the loop goes on.
class IPeriodicWork {
 public:
  virtual ~IPeriodicWork() = default;
  virtual boost::asio::awaitable<void> TickAsync(CancelToken cancel) = 0;
  // Whether the work's loop is started at all.
  virtual bool Scheduled() const { return true; }
};

// One attached session as the daemon's lists show it.
struct LiveAttachedSession {
  std::string id;
  json::DateTimeOffset attached_at;
  bool operator==(const LiveAttachedSession&) const = default;
};

// The attached sessions as the status readings list them.
class ILiveAttachedSessions {
 public:
  virtual ~ILiveAttachedSessions() = default;
  // The attached sessions by attach time, then id.
  virtual std::vector<LiveAttachedSession> LiveSessions() const = 0;
};

// The terminal sessions attached for steering, which the server holds
// beside the daemon's hosted agents.
class IAttachedSessions : public ILiveAttachedSessions {
 public:
  // Registers them again after the hosted agents, on a new connection.
  virtual boost::asio::awaitable<Result<void>> ReRegisterAsync() = 0;
  // The ids of the attached sessions.
  virtual std::vector<std::string> Ids() = 0;
  virtual bool Holds(const std::string& id) const = 0;
  // Disconnects steering from the session `id`: none when the id is not an
  // attached session, else whether it was disconnected.
  virtual std::optional<bool> Stop(const std::string& id) = 0;
  // True when the input is for an attached session, which took it.
  virtual bool TakeInput(const SendInputCommand& command) = 0;
};

// How often the agent heartbeat, the spool drain and the title resolution
// run.
inline constexpr std::chrono::seconds kAgentHeartbeatPeriod{30};
inline constexpr std::chrono::seconds kSpoolDrainPeriod{60};
inline constexpr std::chrono::seconds kTitleResolvePeriod{60};

struct OrchestratorLoopOptions {
  // The hub the loops report to. None for an orchestrator with no hub
  // connection (one a test builds): no loop runs but the status report, no
  // agent heartbeat is queued and nothing is re-registered.
  std::optional<std::reference_wrapper<IOrchestratorLink>> link;
  // The hub ping; none (a connection that answers no ping): no daemon
  // heartbeat loop.
  std::optional<std::reference_wrapper<IDaemonHeartbeatPort>> hub_ping;
  // Where an agent's open terminal dialog is reported again; none: it is
  // not.
  std::shared_ptr<ITerminalDialogReportSink> dialog_reports;
  // The last shutdown request's choice: end the agents (true) or keep them
  // for the next daemon.
  std::shared_ptr<std::atomic<bool>> end_agents_on_shutdown;
  // Debug builds let the daemon tests shorten these (see the composition).
  std::chrono::nanoseconds agent_heartbeat_period = kAgentHeartbeatPeriod;
  std::chrono::nanoseconds spool_drain_period = kSpoolDrainPeriod;
  std::chrono::nanoseconds title_resolve_period = kTitleResolvePeriod;
};

}  // namespace drav
