#pragma once

// The connection's reports about agents: their registration and status,
// their end, the terminal mirror, titles, parking, the agent-run events,
// input delivery and the shutdown report. Result<...> operations fail to
// their caller; the others never fail.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/agent_control_records.h"
#include "core/contracts/agent_report_records.h"
#include "core/contracts/input_handover_records.h"
#include "core/contracts/relay_records.h"
#include "core/json/json.h"
#include "core/logging/log.h"
#include "core/wire/reviewer_model_records.h"
#include "daemon/hub/agent_run_event_queue.h"
#include "daemon/hub/hub_reports.h"

namespace drav {

class IHubCalls;
class IRegistrationSource;

// Whether an agent ran a session its person disabled: such a session is
// neither ended on the server nor reported live at shutdown.
class IDisabledSessionCheck {
 public:
  virtual ~IDisabledSessionCheck() = default;
  // `session_id`: none asks about any session of the agent.
  virtual bool RanDisabledSession(std::string_view agent_id, std::optional<std::string_view> session_id) const = 0;
};

class AgentReportClient {
 public:
  static constexpr LogMessage kLogEndSessionRetry{
      1115566152, LogLevel::kInformation, "LogEndSessionRetry",
      "EndAgentSession for agent {AgentId} interrupted by a connection drop (retry {Attempt}); waiting for the daemon "
      "connection to recover before retrying"};
  static constexpr LogMessage kLogEndSessionAbandoned{
      1115566153, LogLevel::kInformation, "LogEndSessionAbandoned",
      "EndAgentSession for agent {AgentId} abandoned: the daemon is stopping"};
  static constexpr LogMessage kLogReportParticipantParkedRetry{
      1812472363, LogLevel::kInformation, "LogReportParticipantParkedRetry",
      "ReportParticipantParked for agent {AgentId} interrupted by a connection drop (retry {Attempt}); waiting for the "
      "daemon connection to recover before retrying"};
  static constexpr LogMessage kLogReportParticipantParkedAmbiguous{
      1813217083, LogLevel::kWarning, "LogReportParticipantParkedAmbiguous",
      "ReportParticipantParked for agent {AgentId} got no definite reply — treating as ambiguous so the next reap "
      "sweep retries the park"};
  static constexpr LogMessage kLogReportParticipantParkedUnknownMethod{
      789668336, LogLevel::kWarning, "LogReportParticipantParkedUnknownMethod",
      "ReportParticipantParked for agent {AgentId} failed because the connected server has no such hub method (pre-B1) "
      "— treating as Rejected so the caller falls back to the normal reap instead of retrying forever"};
  static constexpr LogMessage kLogReportResolvedModelFailed{
      1181085497, LogLevel::kDebug, "LogReportResolvedModelFailed",
      "Failed to report resolved model for agent {AgentId} (server may not support it)"};
  static constexpr LogMessage kLogReportCommandsFailed{
      624701580, LogLevel::kDebug, "LogReportCommandsFailed",
      "Failed to report slash commands for agent {AgentId} (server may not support it)"};
  static constexpr LogMessage kLogReportTerminalDialogFailed{
      1685444906, LogLevel::kDebug, "LogReportTerminalDialogFailed",
      "Failed to report the terminal dialog for agent {AgentId} (server may not support it)"};
  static constexpr LogMessage kLogNotifyAcpAutoApprovalFailed{
      1323346127, LogLevel::kDebug, "LogNotifyAcpAutoApprovalFailed",
      "Failed to send ACP auto-approval audit for agent {AgentId} (server may not support it)"};
  static constexpr LogMessage kLogShutdownReportStepFailed{
      1375326034, LogLevel::kWarning, "LogShutdownReportStepFailed",
      "Shutdown report step '{Step}' failed for agent {AgentId}"};
  static constexpr LogMessage kLogUpdateTitleFailed{1375326035, LogLevel::kDebug, "LogUpdateTitleFailed",
                                                    "UpdateTitle send failed for session {SessionId}"};
  static constexpr LogMessage kLogInputAckFailed{1375326036, LogLevel::kDebug, "LogInputAckFailed",
                                                 "Could not acknowledge input {DispatchId} for agent {AgentId}"};
  static constexpr LogMessage kLogInputRejectionFailed{
      1375326037, LogLevel::kDebug, "LogInputRejectionFailed",
      "Could not report the dropped input for agent {AgentId} ({Reason})"};
  static constexpr LogMessage kLogNoHandoverAnswer{
      1375326038, LogLevel::kDebug, "LogNoHandoverAnswer",
      "No handover answer for dispatch {DispatchId} of attached agent {AgentId}"};
  static constexpr LogMessage kLogNoSteeringAnswer{1375326039, LogLevel::kDebug, "LogNoSteeringAnswer",
                                                   "No answer to whether the server takes attached agents"};
  static constexpr LogMessage kLogInputLinkFailed{1375326040, LogLevel::kDebug, "LogInputLinkFailed",
                                                  "Could not report the link of dispatch {DispatchId}"};
  static constexpr LogMessage kLogInputUnconfirmedFailed{1375326041, LogLevel::kDebug, "LogInputUnconfirmedFailed",
                                                         "Could not report dispatch {DispatchId} unconfirmed"};
  static constexpr LogMessage kLogAttachedInputRejectionFailed{
      1375326042, LogLevel::kDebug, "LogAttachedInputRejectionFailed",
      "Could not report dispatch {DispatchId} of attached agent {AgentId} dropped"};

  static constexpr std::chrono::seconds kParkReportDeadline{30};
  static constexpr std::chrono::seconds kAttachedReportWait{10};
  static constexpr std::chrono::seconds kInputReportWait{10};

  // `agents` (the active count a registration carries), `disabled`, the
  // queue of agent-run events and their poster must outlive the client.
  // `run_event_poster` posts straight to the server (the "run-stopped" step
  // of a shutdown report); one that cannot post yet fails that step.
  AgentReportClient(IHubCalls& connection, IRegistrationSource& agents, const IDisabledSessionCheck& disabled,
                    AgentRunEventQueue& agent_run_events, IAgentRunEventPoster& run_event_poster)
      : connection_(connection),
        agents_(agents),
        disabled_(disabled),
        run_event_poster_(run_event_poster),
        agent_run_events_(agent_run_events) {}

  AgentRunEventQueue& agent_run_events() { return agent_run_events_; }

  // Agent lifecycle. The registration's answer; a server without
  // AgentRegisteredAcked gets AgentRegistered (remembered per connection).
  // The caller's record is sent with the active count filled in and the
  // attached members cleared.
  boost::asio::awaitable<Result<AgentRegisteredResponse>> AgentRegisteredAsync(AgentRegistered registration);
  // An attached session of `vendor`'s, over runtime transport "mod".
  boost::asio::awaitable<Result<AgentRegisteredResponse>> AttachedAgentRegisteredAsync(
      std::string agent_id, std::string session_id, std::string process_key,
      std::optional<std::string> replaces_agent_id, std::string vendor);
  boost::asio::awaitable<Result<void>> AgentStatusChangedAsync(std::string agent_id, std::string status,
                                                               std::optional<std::string> session_id);
  AgentUnregistered BuildAgentUnregistered(std::string agent_id, std::optional<std::string> stop_reason,
                                           std::optional<bool> worktree_removed) const;
  boost::asio::awaitable<Result<void>> AgentUnregisteredAsync(std::string agent_id,
                                                              std::optional<std::string> stop_reason,
                                                              std::optional<bool> worktree_removed);
  boost::asio::awaitable<Result<void>> LaunchFailedAsync(std::string agent_id, std::string reason);
  // Waits out connection drops; the daemon's stop ends it ("cancelled").
  boost::asio::awaitable<Result<EndAgentSessionResult>> EndAgentSessionAsync(std::string agent_id, std::string reason);
  // Best effort: failures are logged at debug level.
  boost::asio::awaitable<void> ReportAgentResolvedModelAsync(std::string agent_id, std::string model);
  boost::asio::awaitable<void> ReportAgentCommandsAsync(ReportAgentCommandsArgs args);
  boost::asio::awaitable<void> ReportAgentTerminalDialogAsync(ReportAgentTerminalDialogArgs args);
  boost::asio::awaitable<void> ReportExplicitReviewerModelResolvedAsync(ExplicitReviewerModelResolvedV1 report);
  boost::asio::awaitable<void> NotifyAcpAutoApprovalAsync(AcpAutoApprovalNotice notice);
  // The terminal mirror: failures reach the caller.
  boost::asio::awaitable<Result<void>> SendTerminalOutputAsync(TerminalOutput output, CancelToken cancel = {});
  boost::asio::awaitable<Result<void>> SendTerminalDimensionsAsync(std::string agent_id, int32_t columns, int32_t rows,
                                                                   CancelToken cancel = {});
  // False when the server could not be told; an error only for the
  // caller's cancellation.
  boost::asio::awaitable<Result<bool>> UpdateTitleAsync(std::string session_id, std::string title,
                                                        CancelToken cancel = {});
  // Never fails: within kParkReportDeadline, across drops.
  boost::asio::awaitable<ParkAnswer> ReportParticipantParkedAsync(std::string agent_id, std::string session_id,
                                                                  std::string reason, CancelToken cancel = {});
  void AppendAgentRunEventAsync(std::string agent_id, AgentRunEvent event);

  // Input delivery. None of them fails; each waits its bounded time.
  static std::chrono::milliseconds Within(std::optional<std::chrono::milliseconds> wait);
  static AttachedReportAnswer Unanswered(const Error& error);
  boost::asio::awaitable<void> SendInputAckedAsync(std::string agent_id, json::Guid dispatch_id);
  boost::asio::awaitable<void> SendInputRejectedAsync(std::string agent_id, std::string reason, json::Guid dispatch_id);
  boost::asio::awaitable<std::optional<ConfirmInputHandoverResponse>> ConfirmInputHandoverAsync(
      std::string agent_id, json::Guid dispatch_id, std::optional<std::chrono::milliseconds> wait = std::nullopt);
  // True: the server takes attached agents; false: it does not (it lacks the
  // method, or answered with another outcome or none); none: not known yet.
  boost::asio::awaitable<std::optional<bool>> ServerSteersAsync();
  boost::asio::awaitable<AttachedReportAnswer> ReportInputLinkAsync(ReportInputLinkRequest request);
  boost::asio::awaitable<AttachedReportAnswer> ReportInputUnconfirmedAsync(ReportInputUnconfirmedRequest request);
  boost::asio::awaitable<AttachedReportAnswer> ReportAttachedInputRejectedAsync(
      json::Guid dispatch_id, std::string agent_id, std::string reason,
      std::optional<std::chrono::milliseconds> wait = std::nullopt);

  // Four steps, each tried once; a failing step is logged and the next
  // still runs. Never fails.
  boost::asio::awaitable<void> SendShutdownReportAsync(ShutdownReport report, CancelToken cancel = {});

 private:
  void FillActiveCount(std::optional<int32_t>& count, std::optional<int64_t>& version) const;

  IHubCalls& connection_;
  IRegistrationSource& agents_;
  const IDisabledSessionCheck& disabled_;
  std::optional<std::string> legacy_registration_connection_id_;
  IAgentRunEventPoster& run_event_poster_;
  AgentRunEventQueue& agent_run_events_;
};

}  // namespace drav
