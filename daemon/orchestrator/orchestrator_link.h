#pragma once

// What the orchestrator's periodic loops and its re-registration after a
// reconnect need of the rest of the daemon: the hub calls they make, the hub
// ping, the token refresh and the ticks of subsystems built elsewhere. The
// host fills them; a tick left empty means its loop does not run.

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/agent_report_records.h"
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

struct OrchestratorLoopOptions {
  // None: no agent heartbeats are queued and nothing is re-registered.
  IOrchestratorLink* link = nullptr;
  // The hub ping; none: no daemon heartbeat loop.
  IDaemonHeartbeatPort* hub_ping = nullptr;
  // The token refresher of the profile's stored sign-in; none (or a null
  // answer) when the profile sends no bearer token: no refresh loop then.
  std::function<boost::asio::awaitable<std::shared_ptr<TokenRefreshLoop>>(CancelToken)> token_refresh;
  // Run once before the first token tick and after each.
  std::function<boost::asio::awaitable<void>(CancelToken)> refresh_user_subject;
  // The ticks of the spool drain and the title resolution; none: the loop
  // does not run.
  std::function<boost::asio::awaitable<void>(CancelToken)> spool_drain_tick;
  std::function<boost::asio::awaitable<void>(CancelToken)> title_resolve_tick;
  // The registration message of an agent as it stands; none: the record's
  // own members (BuildAgentRegistration).
  std::function<AgentRegistered(AgentInstance&)> build_registration;
  // Where an agent's open terminal dialog is reported again; none: it is
  // not.
  std::shared_ptr<ITerminalDialogReportSink> dialog_reports;
  // Launch attachments registered again after the agents; none: nothing.
  std::function<boost::asio::awaitable<Result<void>>()> re_register_attachments;
  // The last shutdown request's choice: end the agents (true) or keep them
  // for the next daemon.
  std::shared_ptr<std::atomic<bool>> end_agents_on_shutdown;
};

}  // namespace drav
