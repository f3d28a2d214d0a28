#pragma once

// Small watchers a launch starts beside its agent without waiting for them:
// the launch-prompt watch (wakes the status subscribers when the prompt is
// overdue and when its delivery ends unconfirmed), the Claude command probe
// (learns and reports the agent's slash commands) and the unlinked-agent
// warning (warns when no transcript was linked after a minute, and ends the
// run of an agent whose child exited while its output never ended). None of
// them reports to its caller.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/cancellation.h"
#include "core/async/change_signal.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/contracts/agent_lifecycle_records.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"

namespace drav {

class AgentInstance;
class IAgentCommandReports;
class IClaudeCommandProbe;
class IHostedAgentRuntime;

struct LaunchWatchers {
  static constexpr std::chrono::seconds kUnlinkedWarningDelay{60};
  static constexpr std::chrono::seconds kExitedGrace{2};
  static constexpr std::chrono::seconds kCommandProbeLimit{30};

  static constexpr LogMessage kLogSessionIdSlow{
      12230, LogLevel::kWarning, "LogSessionIdSlow",
      "Agent {AgentId} still has no transcript {Seconds}s after spawn; the surface is showing 'waiting for session "
      "to start'. Detection continues while the agent is running."};
  static constexpr LogMessage kLogExitFoundByLivenessCheck{
      12231, LogLevel::kWarning, "LogExitFoundByLivenessCheck",
      "Agent {AgentId} has exited (code {ExitCode}) though its output had not ended; ending its run"};
  static constexpr LogMessage kLogReportCommandsFailed{
      12232, LogLevel::kDebug, "LogReportCommandsFailed",
      "Failed to report slash commands for agent {AgentId} (continuing): {Error}"};

  // Ends when the runtime settled its launch prompt; `changed` (which must
  // outlive the watch) wakes the status subscribers.
  static boost::asio::awaitable<void> WatchLaunchPromptAsync(Shared<IAgentInput> runtime, ChangeSignal& changed);

  // Asks Claude Code for its slash commands (at most kCommandProbeLimit)
  // and reports a non-empty answer for the agent.
  static boost::asio::awaitable<void> ProbeClaudeCommandsAsync(std::string agent_id, std::string worktree_path,
                                                               Shared<IClaudeCommandProbe> probe,
                                                               Shared<IAgentCommandReports> reports,
                                                               CancelToken stopping, Logger logger);

  // Ends quietly when `cancel` fires (the discovery ended, the daemon stops).
  static boost::asio::awaitable<void> WarnIfStillUnlinkedAsync(std::shared_ptr<AgentInstance> agent, const Clock& clock,
                                                               CancelToken cancel, Logger logger);
};

// The launch watchers' warning while an agent stays unlinked, on `clock`.
class UnlinkedSessionWarning final : public IUnlinkedWarning {
 public:
  UnlinkedSessionWarning(const Clock& clock, Logger logger) : clock_(clock), logger_(std::move(logger)) {}
  boost::asio::awaitable<void> WarnWhileUnlinkedAsync(std::shared_ptr<AgentInstance> agent,
                                                      CancelToken cancel) override {
    return LaunchWatchers::WarnIfStillUnlinkedAsync(std::move(agent), clock_, std::move(cancel), logger_);
  }

 private:
  const Clock& clock_;
  Logger logger_;
};

}  // namespace drav
