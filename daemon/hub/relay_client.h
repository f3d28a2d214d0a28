#pragma once

// The connection's relays: permission prompts and agent interactions put to
// the server (its decisions complete the pending registries), the ACP
// sessions bound on the server to the agents that run them, and the
// server's hand-off leases. Result<...> operations fail to their caller;
// the others never fail.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/handoff_lease_records.h"
#include "core/contracts/relay_records.h"
#include "core/json/json.h"
#include "core/logging/log.h"
#include "daemon/hub/hub_reports.h"
#include "daemon/permissions/pending_decisions.h"

namespace drav {

class IRegistrationSource;
class IHubCalls;

class RelayClient {
 public:
  static constexpr LogMessage kLogHandoffTakeoverFailed{602100747, LogLevel::kWarning, "LogHandoffTakeoverFailed",
                                                        "Hand-off takeover {Call} failed"};
  static constexpr LogMessage kLogLeaseAnswerUnreadable{
      1187243305, LogLevel::kWarning, "LogLeaseAnswerUnreadable",
      "Hand-off takeover {Call} failed: the server answered {Answer} ({Problem})"};
  // How much of an unreadable lease answer its log line shows.
  static constexpr size_t kLeaseAnswerExcerptBytes = 160;
  static constexpr LogMessage kLogPermissionRetry{
      1611370180, LogLevel::kInformation, "LogPermissionRetry",
      "RequestPermission for session {SessionId} interrupted by a connection drop (retry {Attempt}); waiting for the "
      "daemon connection to recover before retrying"};
  static constexpr LogMessage kLogAcpSessionStartedRetry{
      1227864668, LogLevel::kInformation, "LogAcpSessionStartedRetry",
      "AcpSessionStarted for agent {AgentId} interrupted by a connection drop (retry {Attempt}); waiting for the daemon "
      "connection to recover before retrying"};
  static constexpr LogMessage kLogAcpEventsRetry{
      1910991060, LogLevel::kInformation, "LogAcpEventsRetry",
      "AcpSessionEvents for agent {AgentId} interrupted by a connection drop (retry {Attempt}); waiting for the daemon "
      "connection to recover before retrying"};
  static constexpr LogMessage kLogAcpSourceClaimRetry{
      1098449616, LogLevel::kInformation, "LogAcpSourceClaimRetry",
      "AcpSessionSourceClaim for agent {AgentId} interrupted by a connection drop (retry {Attempt}); waiting for the "
      "daemon connection to recover before retrying"};
  static constexpr LogMessage kLogConfirmSessionLaunchRetry{
      438024060, LogLevel::kInformation, "LogConfirmSessionLaunchRetry",
      "ConfirmSessionLaunch for session {AcpSessionId} interrupted by a connection drop (retry {Attempt}); waiting for "
      "the daemon connection to recover before retrying"};
  static constexpr LogMessage kLogAcpRebindFailed{
      1691602376, LogLevel::kWarning, "LogAcpRebindFailed",
      "Reconnect re-bind of ACP session {AcpSessionId} for agent {AgentId} failed (attempt {Attempt}/{MaxAttempts})"};
  static constexpr LogMessage kLogAcpRebindGivingUp{
      363115498, LogLevel::kWarning, "LogAcpRebindGivingUp",
      "Reconnect re-bind of ACP session {AcpSessionId} for agent {AgentId} failed after {MaxAttempts} attempts — "
      "unregistering the binding so it isn't replayed forever"};
  static constexpr LogMessage kLogAcpRebindRejected{
      2011470829, LogLevel::kInformation, "LogAcpRebindRejected",
      "Reconnect re-bind of ACP session {AcpSessionId} for agent {AgentId} was rejected by the server "
      "(stale/foreign/conflicting binding) — standing down and unregistering the binding"};
  static constexpr LogMessage kLogAcpRebindSkippedNotLive{
      1126183922, LogLevel::kInformation, "LogAcpRebindSkippedNotLive",
      "Skipping reconnect re-bind of ACP session {AcpSessionId} for agent {AgentId} — the agent is no longer hosted as "
      "live; unregistering the stale binding"};
  static constexpr LogMessage kLogAbandonedInteractionUnresolved{
      1126183923, LogLevel::kDebug, "LogAbandonedInteractionUnresolved",
      "ACP interaction {RequestId} abandoned locally but not resolved on the server: {Reason}"};

  static constexpr std::chrono::seconds kEndHandoffDeadline{5};
  // Relays spend at most this many retries on a server that does not own
  // the session yet.
  static constexpr int kMaxOwnershipRetries = 6;
  static constexpr int kAcpRebindAttempts = 3;
  static constexpr std::chrono::milliseconds kAcpRebindPause{250};

  // `agents` tells which agents are still live when the bindings are
  // announced again; it must outlive the client.
  RelayClient(IHubCalls& connection, IRegistrationSource& agents) : connection_(connection), agents_(agents) {}

  // Permission and interaction relay. The server's decisions complete these
  // registries (PermissionResolved, AcpInteractionResolved).
  PendingPermissionRegistry& pending_permissions() { return pending_permissions_; }
  PendingAcpInteractionRegistry& pending_interactions() { return pending_interactions_; }
  boost::asio::awaitable<Result<PermissionDecision>> RequestPermissionAsync(
      std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
      std::optional<json::JsonElement> suggestions, CancelToken cancel);
  // The server's request id. `abandoned` (a one-shot question of this call)
  // is asked before every attempt; when it holds, nothing is sent and the
  // reason is PermissionRequestReason::kPermissionRequestAbandoned.
  boost::asio::awaitable<Result<std::string>> BeginPermissionRequestAsync(
      std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
      std::optional<json::JsonElement> suggestions, CancelToken cancel, std::function<bool()> abandoned);
  boost::asio::awaitable<RespondOutcome> RespondToPermissionAsync(std::string session_id, std::string request_id,
                                                                  PermissionDecision decision);
  boost::asio::awaitable<RespondOutcome> SettleAsync(std::string session_id, std::string request_id,
                                                     PermissionDecision decision, std::string settled_by);
  // `on_request_id` (optional, called once) hears the request id before the
  // wait; `timeout` (optional) also ends relay and wait, and a wait it ends
  // is settled on the server as "timeout" rather than "cancel".
  boost::asio::awaitable<Result<AcpInteractionDecision>> RequestAcpInteractionAsync(
      AcpInteractionRequest request, CancelToken cancel, std::function<void(const std::string&)> on_request_id = {},
      CancelToken timeout = {});
  // Tells the server an interaction was answered elsewhere; a wait of
  // RequestAcpInteractionAsync for it ends with `decision`, and nothing
  // else is sent for it.
  boost::asio::awaitable<RespondOutcome> ResolveAcpInteractionAsync(std::string session_id, std::string request_id,
                                                                    AcpInteractionDecision decision);

  // ACP session binding. The first four wait while not ready and repeat
  // across drops; other failures reach the caller. A rejected bind is
  // HubReportReason::kAcpBindRejected.
  void RecordAcpBinding(std::string agent_id, AcpBindInfo info) { acp_bindings_[std::move(agent_id)] = std::move(info); }
  const std::map<std::string, AcpBindInfo>& acp_bindings() const { return acp_bindings_; }
  // Forgets the agent's binding: a reconnect no longer announces it.
  void RemoveAcpBinding(const std::string& agent_id) { acp_bindings_.erase(agent_id); }
  boost::asio::awaitable<Result<void>> AcpSessionStartedAsync(std::string agent_id, std::string vendor,
                                                              std::string acp_session_id, std::string cwd,
                                                              std::string model,
                                                              std::optional<json::JsonElement> metadata,
                                                              CancelToken cancel = {});
  boost::asio::awaitable<Result<AcpSourceClaimOutcome>> AcpSessionSourceClaimAsync(std::string agent_id,
                                                                                  std::string acp_session_id,
                                                                                  CancelToken cancel = {});
  boost::asio::awaitable<Result<AcpLaunchConfirmOutcome>> ConfirmSessionLaunchAsync(std::string acp_session_id,
                                                                                    int64_t ownership_token,
                                                                                    CancelToken cancel = {});
  boost::asio::awaitable<Result<AcpBatchAck>> SendAcpEventsAsync(std::string agent_id, std::string acp_session_id,
                                                                std::vector<AcpEventEnvelope> envelopes,
                                                                CancelToken cancel = {});
  // Announces every recorded binding again on this connection (run by each
  // registration before the daemon counts as registered).
  boost::asio::awaitable<void> ReBindAcpSessionsAsync();

  // Hand-off leases. Begin fails only for the caller's cancellation; renew
  // for any cancellation; end for any cancellation, its own
  // kEndHandoffDeadline included.
  boost::asio::awaitable<Result<HandoffBeginResult>> BeginHandoffTakeoverAsync(std::string source_session_id,
                                                                              std::string successor_session_id,
                                                                              CancelToken cancel = {});
  boost::asio::awaitable<Result<HandoffBeginResult>> BeginSourceResumeAsync(std::string source_session_id,
                                                                           CancelToken cancel = {});
  boost::asio::awaitable<Result<bool>> RenewHandoffTakeoverAsync(std::string token, CancelToken cancel = {});
  boost::asio::awaitable<Result<void>> EndHandoffTakeoverAsync(std::string token);

 private:
  boost::asio::awaitable<Result<HandoffBeginResult>> BeginLeaseAsync(std::string method, std::string call,
                                                                     Result<std::string> argument, CancelToken cancel);
  boost::asio::awaitable<Result<AcpInteractionDecision>> AwaitInteractionDecisionAsync(
      const AcpInteractionRequest& request, const std::string& request_id, CancelToken cancel, CancelToken timeout);
  boost::asio::awaitable<void> ResolveAbandonedInteractionAsync(AcpInteractionRequest request, std::string request_id,
                                                                std::string reason);
  static RespondOutcome ClassifyRespondFailure(const Error& error);

  IHubCalls& connection_;
  IRegistrationSource& agents_;
  PendingPermissionRegistry pending_permissions_;
  PendingAcpInteractionRegistry pending_interactions_;
  std::map<std::string, AcpBindInfo> acp_bindings_;
  // Per lease call, the unreadable answer last logged: a server that answers
  // every retry so is named once, not at every ask.
  std::map<std::string, std::string> unreadable_lease_answers_;
};

// What a log line shows of a server's answer: its first
// RelayClient::kLeaseAnswerExcerptBytes bytes, with the value of every member
// whose name holds "token" or "secret" masked and controls made visible.
std::string LeaseAnswerExcerpt(std::string_view answer);

}  // namespace drav
