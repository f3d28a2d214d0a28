#pragma once

// Claude Code launches stopped at a start-up dialog only a person at the
// terminal could answer (workspace trust, bypass-permissions consent): the
// output pump feeds each unattended Claude Code reviewer's terminal output
// to its own detector until the agent's session is known, and a recognised
// dialog fails the launch with the message that says what to do. The server hears
// of the failure over the hub connection.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/logging/log.h"
#include "daemon/hub/server_connection.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/recording_claim.h"
#include "daemon/permissions/consent_dialog_detector.h"

namespace drav {

// A wedged launch's reports, started on the loop while the connection
// lives.
class HubLaunchFailureReports final : public ILaunchFailureReports {
 public:
  HubLaunchFailureReports(boost::asio::any_io_executor executor, std::weak_ptr<ServerConnection> connection)
      : executor_(std::move(executor)), connection_(std::move(connection)) {}
  void StartLaunchFailed(const std::string& agent_id, const std::string& reason) override;
  void StartStatusFailed(const std::string& agent_id) override;
  void QueueRunStopped(const std::string& agent_id, AgentRunStopped event) override;

 private:
  boost::asio::any_io_executor executor_;
  std::weak_ptr<ServerConnection> connection_;
};

class ClaudeConsentWedgeWatch final : public IConsentWedgeWatch {
 public:
  // `reports` is required; `log` keeps the failed launch's output (none:
  // it is not kept) and must outlive the watch.
  ClaudeConsentWedgeWatch(ILaunchFailureReports& reports, const FailedLaunchLog* log,
                          std::optional<std::string> daemon_instance_id, Logger logger);

  std::optional<std::string> Detect(AgentInstance& agent, const TerminalChunk& chunk) override;
  boost::asio::awaitable<void> FailWedgedLaunchAsync(std::shared_ptr<AgentInstance> agent, TerminalChunk chunk,
                                                     std::string wedge) override;
  void Forget(const std::string& agent_id) override { detectors_.erase(agent_id); }

  size_t Watched() const { return detectors_.size(); }

 private:
  ILaunchFailureReports& reports_;
  const FailedLaunchLog* log_;
  std::optional<std::string> daemon_instance_id_;
  Logger logger_;
  std::map<std::string, ConsentDialogDetector> detectors_;
};

}  // namespace drav
