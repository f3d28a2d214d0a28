#pragma once

// Registering the live agents again after the control hub reconnects: the
// server no longer holds them for the new connection. Each live, reported
// agent is registered afresh (three attempts) and brought up to date
// (status, terminal size, slash commands, an open terminal dialog), and the
// attached sessions follow; one agent's failure never stops the others. An
// agent whose registration is refused for good loses its ACP work and its
// mirror.
//
// Loop-only. It relies on the table, the attached sessions, the run end
// (which sends statuses), the mirrors and the link options outliving it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/agent_table.h"
#include "daemon/orchestrator/orchestrator_link.h"

namespace drav {

class AgentRunEnd;
class CloudTerminalSink;
class CloudTerminalMirrors;

class AgentReRegistration {
 public:
  static constexpr int kReRegisterAttempts = 3;
  static constexpr std::chrono::milliseconds kReRegisterPause{250};

  // Without `options.link` nothing is re-registered.
  AgentReRegistration(boost::asio::any_io_executor executor, const Clock& clock, const AgentTable& table,
                      IAttachedSessions& attached_sessions, AgentRunEnd& run_end, CloudTerminalMirrors& mirrors,
                      const OrchestratorLoopOptions& options, CancelToken shutdown, Logger logger);

  // Registers every live, reported agent again on a new hub connection.
  boost::asio::awaitable<void> ReRegisterAgentsAsync();

 private:
  boost::asio::awaitable<Result<void>> ReRegisterAgentAsync(std::shared_ptr<AgentInstance> agent);
  // The steps of one agent's re-registration: the registration with its
  // retries, the end of an agent the server refused for good, and the report
  // of its open terminal dialog until the report matches the screen.
  boost::asio::awaitable<Result<AgentRegisteredResponse>> RegisterAsync(IOrchestratorLink& link, AgentInstance& agent,
                                                                        const CancelToken& shutdown);
  boost::asio::awaitable<void> EndRefusedAsync(AgentInstance& agent, std::shared_ptr<CloudTerminalSink> mirror,
                                               const std::optional<std::string>& refused_reason);
  boost::asio::awaitable<Result<void>> ReportOpenDialogAsync(AgentInstance& agent);

  boost::asio::any_io_executor executor_;
  const Clock& clock_;
  const AgentTable& table_;
  IAttachedSessions& attached_sessions_;
  AgentRunEnd& run_end_;
  CloudTerminalMirrors& mirrors_;
  const OrchestratorLoopOptions& options_;
  CancelToken shutdown_;
  Logger logger_;
};

}  // namespace drav
