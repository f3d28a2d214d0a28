#pragma once

// The daemon's control hub connection. ConnectAsync runs the first-connect
// loop (1, 2, 5, 10, then 30 s between attempts, forever) until the hub is
// connected and the daemon registered on it (DaemonConnect), or `stopping`
// is cancelled, or the server refuses the daemon's name; afterwards the hub
// client keeps the link alive (keep-alive every 7 s) and reconnects on the
// same ladder by itself, and every reconnect registers again. A connection
// that closes for good is connected again by the same loop, unless the
// daemon is stopping.
//
// Every registration runs in this order: DaemonConnect; the live agents'
// registrations; then the daemon counts as registered ("ready" is connected
// and registered); the post-registration hook; the accounts, when they
// changed since DaemonConnect; the recording question; the Registered
// event.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/http/bearer_rejection_report.h"
#include "core/http/http_handler.h"
#include "core/async/cancellation.h"
#include "core/http/websocket_opener.h"
#include "core/json/json.h"
#include "core/logging/log.h"
#include "core/async/clock.h"
#include "core/async/async_gate.h"
#include "core/contracts/agent_control_records.h"
#include "core/contracts/command_ack_records.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/contracts/launch_command_records.h"
#include "core/signalr/hub_connection.h"
#include "core/contracts/agent_report_records.h"
#include "core/contracts/handoff_lease_records.h"
#include "core/contracts/input_handover_records.h"
#include "core/contracts/relay_records.h"
#include "core/wire/eval_command_records.h"
#include "core/wire/reviewer_model_records.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/hub/daemon_heartbeat.h"
#include "daemon/hub/hub_reports.h"
#include "daemon/permissions/pending_decisions.h"
#include "daemon/hub/daemon_registration.h"
#include "daemon/hub/hub_credentials.h"
#include "daemon/hub/hub_identity.h"
#include "daemon/hub/repo_advertisement.h"
#include "daemon/hub/server_request_slots.h"
#include "daemon/hub/server_connection_interface.h"

namespace drav {

class DaemonConfig;
struct UnattendedAdvertisement;

struct ServerConnectionOptions {
  TokenProvider access_token_provider;  // empty: no bearer
  // When set, the hub's bearer comes from this source, watched: the
  // connection's credential health and sign-in identity follow it, and
  // `access_token_provider` is not used.
  std::shared_ptr<ICredentialSource> credential_source;
  ReportSink on_bearer_rejected;        // empty: refused bearers are not reported
  const Clock* clock = nullptr;                      // default: SystemClock(); must outlive the connection
  std::shared_ptr<signalr::HubTransport> transport;  // default: Beast
};

class ServerConnection final : public IServerConnection,
                               public IDaemonHeartbeatPort,
                               public std::enable_shared_from_this<ServerConnection> {
 public:
  static constexpr LogMessage kLogConnecting{1150959493, LogLevel::kInformation, "LogConnecting",
                                             "Connecting to {Url}..."};
  static constexpr LogMessage kLogReconnectDelay{1150959494, LogLevel::kInformation, "LogReconnectDelay",
                                                 "Connecting again in {Delay}s"};
  static constexpr LogMessage kLogConnectionAttemptFailed{
      1395530665, LogLevel::kWarning, "LogConnectionAttemptFailed",
      "Connection attempt {Attempt} failed ({Reason}); retrying in {Delay}s"};
  static constexpr LogMessage kLogConnectionAttemptDetail{1429089623, LogLevel::kDebug, "LogConnectionAttemptDetail",
                                                          "Connection attempt failed"};
  static constexpr LogMessage kLogConnectionClosed{
      1672666189, LogLevel::kWarning, "LogConnectionClosed",
      "SignalR connection closed after {UptimeSeconds:F1}s uptime, will reconnect"};
  static constexpr LogMessage kLogHandlerThrew{256108671, LogLevel::kError, "LogHandlerThrew",
                                              "Hub method '{Method}' handler threw — invocation dropped"};
  static constexpr LogMessage kLogConnected{898765132, LogLevel::kInformation, "LogConnected",
                                            "Connected and registered as '{Name}'"};
  static constexpr LogMessage kLogReconnected{425519803, LogLevel::kInformation, "LogReconnected",
                                              "Reconnected to server, re-registering daemon"};
  static constexpr LogMessage kLogNameInUse{
      1288232028, LogLevel::kError, "LogNameInUse",
      "Daemon name '{Name}' is already in use by another live daemon on this account. Server rejected "
      "DaemonConnect: {Reason}"};
  static constexpr LogMessage kLogServerHasNoRecording{
      1996600884, LogLevel::kWarning, "LogServerHasNoRecording",
      "Recording is on, but {ServerUrl} can't stop a source: hosted sessions stay on their watchers"};
  static constexpr LogMessage kLogDisposeStepFailed{1226977371, LogLevel::kWarning, "LogDisposeStepFailed",
                                                    "ServerConnection dispose step '{Step}' failed; continuing shutdown"};
  // The recording question is asked again this long after a failure that
  // does not answer it.
  static constexpr std::chrono::seconds kRecordingQuestionRetry{5};

  static constexpr const auto& kFirstConnectDelays = HubRetryPolicy::kDefaultLadder;

  // `config` must outlive the connection. `status` is pulsed at every
  // change a status reader can see: the link's state, a registration, the
  // credential health, the Codex transport's acknowledgement or failure.
  ServerConnection(boost::asio::any_io_executor executor, const DaemonConfig& config,
                   std::shared_ptr<DaemonStatusNotifier> status, ServerConnectionOptions options = {});
  ~ServerConnection() override;

  // Completes once the hub is connected and the daemon registered; the
  // reason "cancelled" when `stopping` is cancelled first, even in the
  // middle of an attempt; the server's refusal when it refuses the daemon's
  // name (after raising OnNameInUse). Never gives up by itself otherwise.
  boost::asio::awaitable<Result<void>> ConnectAsync(CancelToken stopping) override;
  // Tears the connection down once, in three steps, each run even when an
  // earlier one failed: "event-processor" (the agent-run event queue takes
  // no more events and its posting loop is awaited), "event-queue" (posts
  // in progress end), "hub" (the hub is stopped). A close during disposal
  // does not reconnect.
  boost::asio::awaitable<void> DisposeAsync() override;

  // Set before ConnectAsync.
  RegistrationProviders& providers() { return providers_; }

  // Raised on the loop when the connection is lost (reconnecting or
  // closed), and after every completed registration. A handler that throws
  // is logged.
  void OnConnectionLost(std::function<void()> handler) { connection_lost_.push_back(std::move(handler)); }
  void OnRegistered(std::function<void()> handler) { registered_.push_back(std::move(handler)); }

  // Connected, and registered on this connection.
  bool Ready() const;
  const RegistrationGate& gate() const { return gate_; }
  // The hub connection id; none while not connected.
  std::optional<std::string> CurrentConnectionId() const;
  // Monotonic time of the last completed registration.
  std::optional<Clock::SteadyTime> connected_at() const { return connected_at_; }
  // The accounts DaemonConnect carried last time the server accepted it.
  const std::optional<AccountsSnapshotDto>& sent_accounts() const { return sent_accounts_; }

  // Registers on the current connection with `advertisement` (none: the
  // configuration's current one).
  boost::asio::awaitable<Result<void>> RegisterAndAcknowledgeAsync(
      std::shared_ptr<const UnattendedAdvertisement> advertisement = nullptr);

  // Sends the accounts when ready; otherwise nothing (the next registration
  // carries them). Failures are logged at debug level.
  boost::asio::awaitable<void> AccountsChangedAsync(AccountsSnapshotDto snapshot);
  // Sends the current accounts when they differ from those DaemonConnect
  // carried.
  boost::asio::awaitable<void> SendAccountsChangedSinceConnectAsync();

  // The longest wait for a forced stop of the hub.
  static constexpr std::chrono::seconds kForceStopCap{5};

  // The heartbeat's view of the connection.
  bool IsConnected() const override;
  boost::asio::awaitable<Result<bool>> DaemonPingAsync(CancelToken cancel) override;
  // False until an identity was negotiated; else whether the stored sign-in
  // now differs from it (read through the watched source).
  boost::asio::awaitable<Result<bool>> CredentialChangedAsync(CancelToken cancel) override;
  // Stops the hub, waiting at most kForceStopCap; the close reconnects.
  boost::asio::awaitable<Result<void>> ForceReconnectAsync() override;
  boost::asio::awaitable<Result<void>> ReRegisterAsync() override { return RegisterAndAcknowledgeAsync(); }
  void RaiseSignInChanged() override { Raise(sign_in_changed_, "A sign-in-changed handler failed"); }
  void OnSignInChanged(std::function<void()> handler) { sign_in_changed_.push_back(std::move(handler)); }

  // The server's commands. Each subscriber is awaited before the next
  // invocation is handled, so a subscriber hands its command on and
  // returns; a subscriber that throws is logged and the link carries on.
  // Subscribe before ConnectAsync.
  using LaunchHandler = std::function<boost::asio::awaitable<void>(LaunchAgentCommand)>;
  using StopHandler = std::function<boost::asio::awaitable<void>(std::string agent_id)>;
  using StopV2Handler = std::function<boost::asio::awaitable<void>(StopAgentV2)>;
  void OnLaunchAgent(LaunchHandler handler) { launch_handlers_.push_back(std::move(handler)); }
  void OnStopAgent(StopHandler handler) { stop_handlers_.push_back(std::move(handler)); }
  void OnStopAgentV2(StopV2Handler handler) { stop_v2_handlers_.push_back(std::move(handler)); }
  // Called synchronously; a subscriber that throws is logged.
  void OnAckProcessedPrefix(std::function<void(const AckProcessedPrefix&)> handler) {
    prefix_handlers_.push_back(std::move(handler));
  }
  void OnAckResolvedCandidates(std::function<void(const AckResolvedCandidates&)> handler) {
    candidate_handlers_.push_back(std::move(handler));
  }

  // One-way sends of the command lane; skipped unless ready, failures
  // logged at debug level. They never wait for the send.
  void CommandAckAsync(const CommandAck& ack);
  void CommandRejectedAsync(const CommandRejected& rejection);

  // Capability advertisement. The steering flag and the headless vendors
  // come from whoever builds the connection.
  void SetSteeringAllowed(bool allowed) { steering_allowed_ = allowed; }
  void SetHeadlessVendors(bool enabled, std::function<std::vector<std::string>()> provider) {
    headless_enabled_ = enabled;
    headless_vendors_ = std::move(provider);
  }
  // "steering/1" then "compact/1" as they apply; none rather than empty.
  std::optional<std::vector<std::string>> AdvertisedCapabilities() const;
  std::vector<std::string> AdvertisedHeadlessVendors() const;
  DaemonCapabilitiesUpdate BuildCapabilitiesUpdate(const UnattendedAdvertisement& advertisement) const;
  // True when the server applied the update; false when it did not or has
  // no such method (remembered for this connection).
  boost::asio::awaitable<Result<bool>> TryUpdateCapabilitiesAsync();
  // The update, or a full registration when the server did not apply it.
  boost::asio::awaitable<Result<void>> AdvertiseCapabilitiesAsync();

  // The JSON options of every hub argument and result (json::HubOptions()).
  const json::Options& payload_options() const { return payload_options_; }

  // A connection that lived at least this long counts as stable: the next
  // reconnect after it starts the ladder again.
  static constexpr std::chrono::seconds kStableConnection{60};

  signalr::HubConnection& hub() { return *hub_; }


  // ---- Reports, hand-off leases, relays and ACP bindings ----
  // (server_connection_reports.cc, hand_off_leases.cc, permission_relay.cc,
  // acp_binding.cc). Result<...> operations fail to their caller; the others
  // never fail.

  static constexpr LogMessage kLogEndSessionRetry{
      1115566152, LogLevel::kInformation, "LogEndSessionRetry",
      "EndAgentSession for agent {AgentId} interrupted by a connection drop (retry {Attempt}); waiting for the daemon "
      "connection to recover before retrying"};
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
  static constexpr LogMessage kLogHandoffTakeoverFailed{602100747, LogLevel::kWarning, "LogHandoffTakeoverFailed",
                                                        "Hand-off takeover {Call} failed"};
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

  static constexpr std::chrono::seconds kParkReportDeadline{30};
  static constexpr std::chrono::seconds kAttachedReportWait{10};
  static constexpr std::chrono::seconds kInputReportWait{10};
  static constexpr std::chrono::seconds kEndHandoffDeadline{5};
  // Relays spend at most this many retries on a server that does not own
  // the session yet.
  static constexpr int kMaxOwnershipRetries = 6;
  static constexpr int kAcpRebindAttempts = 3;
  static constexpr std::chrono::milliseconds kAcpRebindPause{250};

  // Who answers whether an agent ran a session its person disabled (agent
  // id, session id or none); unset: never.
  void SetRanDisabledSession(std::function<bool(std::string_view, std::optional<std::string_view>)> predicate) {
    ran_disabled_session_ = std::move(predicate);
  }
  // Where run events are posted straight to the server; unset: the
  // "run-stopped" step of a shutdown report fails.
  void SetRunEventPoster(std::shared_ptr<IAgentRunEventPoster> poster) { run_event_poster_ = std::move(poster); }
  AgentRunEventQueue& agent_run_events() { return agent_run_events_; }

  // Agent lifecycle. The registration's answer; a server without
  // AgentRegisteredAcked gets AgentRegistered (remembered per connection).
  // The caller's record is sent with the active count filled in and the
  // attached members cleared.
  boost::asio::awaitable<Result<AgentRegisteredResponse>> AgentRegisteredAsync(AgentRegistered registration);
  boost::asio::awaitable<Result<AgentRegisteredResponse>> AttachedAgentRegisteredAsync(
      std::string agent_id, std::string session_id, std::string process_key,
      std::optional<std::string> replaces_agent_id);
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
  // True: the server takes attached agents; none: not known yet.
  boost::asio::awaitable<std::optional<bool>> ServerSteersAsync();
  boost::asio::awaitable<AttachedReportAnswer> ReportInputLinkAsync(ReportInputLinkRequest request);
  boost::asio::awaitable<AttachedReportAnswer> ReportInputUnconfirmedAsync(ReportInputUnconfirmedRequest request);
  boost::asio::awaitable<AttachedReportAnswer> ReportAttachedInputRejectedAsync(
      json::Guid dispatch_id, std::string agent_id, std::string reason,
      std::optional<std::chrono::milliseconds> wait = std::nullopt);

  // Evaluation progress: one send each; failures reach the caller.
  boost::asio::awaitable<Result<void>> EvalStartedAsync(EvalStarted record);
  boost::asio::awaitable<Result<void>> EvalQuestionStartedAsync(EvalQuestionStarted record);
  boost::asio::awaitable<Result<void>> EvalQuestionCompletedAsync(EvalQuestionCompleted record);
  boost::asio::awaitable<Result<void>> EvalQuestionFailedAsync(EvalQuestionFailed record);
  boost::asio::awaitable<Result<void>> EvalFinishedAsync(EvalFinished record);
  boost::asio::awaitable<Result<void>> EvalFailedAsync(EvalFailed record);
  boost::asio::awaitable<Result<void>> EvalRetrospectiveStartedAsync(EvalRetrospectiveStarted record);
  boost::asio::awaitable<Result<void>> EvalRetrospectiveCompletedAsync(EvalRetrospectiveCompleted record);
  boost::asio::awaitable<Result<void>> EvalRetrospectiveFailedAsync(EvalRetrospectiveFailed record);
  // Four steps, each tried once; a failing step is logged and the next
  // still runs. Never fails.
  boost::asio::awaitable<void> SendShutdownReportAsync(ShutdownReport report, CancelToken cancel = {});

  // Hand-off leases. Begin fails only for the caller's cancellation; renew
  // for any cancellation; end for any cancellation, its own kEndHandoffDeadline
  // included.
  boost::asio::awaitable<Result<HandoffBeginResult>> BeginHandoffTakeoverAsync(std::string source_session_id,
                                                                              std::string successor_session_id,
                                                                              CancelToken cancel = {});
  boost::asio::awaitable<Result<HandoffBeginResult>> BeginSourceResumeAsync(std::string source_session_id,
                                                                           CancelToken cancel = {});
  boost::asio::awaitable<Result<bool>> RenewHandoffTakeoverAsync(std::string token, CancelToken cancel = {});
  boost::asio::awaitable<Result<void>> EndHandoffTakeoverAsync(std::string token);

  // Permission and interaction relay. The server's decisions complete these
  // registries (PermissionResolved, AcpInteractionResolved).
  PendingPermissionRegistry& pending_permissions() { return pending_permissions_; }
  PendingAcpInteractionRegistry& pending_interactions() { return pending_interactions_; }
  boost::asio::awaitable<Result<PermissionDecision>> RequestPermissionAsync(
      std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
      std::optional<json::JsonElement> suggestions, CancelToken cancel);
  // The server's request id. `abandoned` is asked before every attempt; when
  // it holds, nothing is sent and the reason is
  // reason::kPermissionRequestAbandoned.
  boost::asio::awaitable<Result<std::string>> BeginPermissionRequestAsync(
      std::string session_id, std::optional<std::string> tool_name, std::optional<json::JsonElement> tool_input,
      std::optional<json::JsonElement> suggestions, CancelToken cancel, std::function<bool()> abandoned);
  boost::asio::awaitable<RespondOutcome> RespondToPermissionAsync(std::string session_id, std::string request_id,
                                                                  PermissionDecision decision);
  boost::asio::awaitable<RespondOutcome> SettleAsync(std::string session_id, std::string request_id,
                                                     PermissionDecision decision, std::string settled_by);
  // `on_request_id` (optional) hears the request id before the wait;
  // `timeout` (optional) also ends relay and wait, and a wait it ends is
  // settled on the server as "timeout" rather than "cancel".
  boost::asio::awaitable<Result<AcpInteractionDecision>> RequestAcpInteractionAsync(
      AcpInteractionRequest request, CancelToken cancel,
      std::function<void(const std::string&)> on_request_id = {}, CancelToken timeout = {});
  boost::asio::awaitable<RespondOutcome> ResolveAcpInteractionAsync(std::string session_id, std::string request_id,
                                                                    AcpInteractionDecision decision);

  // ACP session binding. The first four wait while not ready and repeat
  // across drops; other failures reach the caller. A rejected bind is
  // reason::kAcpBindRejected.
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

 private:
  // Invokes `method` under `cancel`; a cancelled call ends "cancelled".
  boost::asio::awaitable<Result<std::string>> InvokeCancellable(std::string method, signalr::HubArguments arguments,
                                                                CancelToken cancel);
  // Invokes and waits at most `wait` (the answer is then "timeout"); the
  // invocation is not withdrawn, a late answer is dropped.
  boost::asio::awaitable<Result<std::string>> InvokeWithin(std::string method, signalr::HubArguments arguments,
                                                           std::chrono::milliseconds wait);
  boost::asio::awaitable<Result<void>> SendCancellable(std::string method, signalr::HubArguments arguments,
                                                       CancelToken cancel);
  // Sends once; a failure is logged at debug level with `message`.
  boost::asio::awaitable<void> SendBestEffort(std::string method, Result<std::string> argument,
                                              const LogMessage& message, std::string agent_id);
  void LogWithError(const LogMessage& message, const Error& error, std::vector<std::string> arguments) const;
  void LogDebugWithError(std::string text, const Error& error) const;
  // Runs `invoke` through ConnectionRetry: waits while not ready, repeats
  // across drops (logging `retry_message` with `subject`), and gives the raw
  // answer.
  boost::asio::awaitable<Result<std::string>> RetriedInvokeAsync(
      std::function<boost::asio::awaitable<Result<std::string>>()> invoke, const LogMessage& retry_message,
      std::string subject, CancelToken cancel, std::function<bool(const Error&)> should_retry = {},
      int max_extra_retries = 0);
  boost::asio::awaitable<Result<HandoffBeginResult>> BeginLeaseAsync(std::string method, std::string call,
                                                                     Result<std::string> argument, CancelToken cancel);
  boost::asio::awaitable<Result<AcpInteractionDecision>> AwaitInteractionDecisionAsync(
      const AcpInteractionRequest& request, const std::string& request_id, CancelToken cancel, CancelToken timeout);
  boost::asio::awaitable<void> ResolveAbandonedInteractionAsync(AcpInteractionRequest request, std::string request_id,
                                                                std::string reason);
  static RespondOutcome ClassifyRespondFailure(const Error& error);

  std::optional<std::string> legacy_registration_connection_id_;
  std::function<bool(std::string_view, std::optional<std::string_view>)> ran_disabled_session_;
  std::shared_ptr<IAgentRunEventPoster> run_event_poster_;
  AgentRunEventQueue agent_run_events_;
  PendingPermissionRegistry pending_permissions_;
  PendingAcpInteractionRegistry pending_interactions_;
  std::map<std::string, AcpBindInfo> acp_bindings_;
  // ---- end of reports, leases, relays and bindings ----

 public:
  // ---- Sign-in identity and credential health ----
  // The HTTP client of the agent-run events: `inner` behind the hub's
  // guards, its refused bearers logged (they leave the credential health as
  // it is: the hub link's own bearer is what that shows).
  HttpClient AgentRunEventClient(const HttpClient& inner) const;
  // Commits the identity offered while this connection was negotiated;
  // raises SignInChanged when it differs from the previous connection's.
  void CommitNegotiatedIdentity();
  const HubSignInTracker& sign_in() const { return credentials_->sign_in; }
  // None (healthy), "signed_out" or "rejected".
  std::optional<std::string> CredentialHealth() const { return credentials_->health.State(); }
  // Set before ConnectAsync. `observer` sees every credential the watched
  // source resolves.
  void SetCredentialObserver(ObservedCredentialSource::Observer observer) {
    credentials_->observer = std::move(observer);
  }
  // The watched source (none without options.credential_source): other
  // clients of the connection resolve through it.
  std::shared_ptr<ICredentialSource> credential_source() const { return credentials_->source; }
  // ---- end of sign-in identity and credential health ----

  // ---- The server's agent commands, status requests and answered requests ----
  // Subscribers are awaited like those of the launch and stop commands.
  using InputHandler = std::function<boost::asio::awaitable<void>(SendInputCommand)>;
  using RawInputHandler = std::function<boost::asio::awaitable<void>(SendRawInputCommand)>;
  using SpecialKeyHandler = std::function<boost::asio::awaitable<void>(std::string agent_id, std::string key)>;
  using ResizeHandler = std::function<boost::asio::awaitable<void>(ResizeTerminalCommand)>;
  using CompactHandler = std::function<boost::asio::awaitable<void>(CompactAgentCommand)>;
  using StatusReportHandler = std::function<boost::asio::awaitable<void>()>;
  using StatusReport2Handler = std::function<boost::asio::awaitable<void>(StatusReportRequest)>;
  void OnSendInput(InputHandler handler) { input_handlers_.push_back(std::move(handler)); }
  void OnSendRawInput(RawInputHandler handler) { raw_input_handlers_.push_back(std::move(handler)); }
  void OnSendSpecialKey(SpecialKeyHandler handler) { special_key_handlers_.push_back(std::move(handler)); }
  void OnResizeTerminal(ResizeHandler handler) { resize_handlers_.push_back(std::move(handler)); }
  void OnCompactAgent(CompactHandler handler) { compact_handlers_.push_back(std::move(handler)); }
  // The invocation completes at once; the subscribers run in the background.
  void OnRequestStatusReport(StatusReportHandler handler) { status_handlers_.push_back(std::move(handler)); }
  void OnRequestStatusReport2(StatusReport2Handler handler) { status2_handlers_.push_back(std::move(handler)); }
  // The answering services' slots. Set before ConnectAsync. Each request
  // runs on its own task, so a long one does not hold up the commands.
  ServerRequestSlots& request_slots() { return request_slots_; }
  // One-way, like the acknowledgements.
  void DaemonStatusReportAsync(const DaemonStatusReport& report);
  // ---- end of agent commands, status requests and answered requests ----

  // ---- Repository advertisement ----
  static constexpr LogMessage kLogRepoPathUpdateFailed{240772266, LogLevel::kDebug, "LogRepoPathUpdateFailed",
                                                       "Failed to update repo paths on server"};
  // repos.json's repositories that exist and what the configured patterns
  // find; the fingerprint is taken before the paths are read.
  boost::asio::awaitable<RepoAdvertisement> BuildRepoAdvertisementAsync() const;
  // Sends a fresh advertisement (DaemonUpdateRepoPaths) under the
  // registration lock; a failure is logged and leaves the sent one as it was.
  boost::asio::awaitable<Result<void>> UpdateRepoPathsAsync();
  // The last advertisement the server took; none before the first.
  const std::optional<RepoAdvertisement>& sent_repo_advertisement() const { return sent_repo_advertisement_; }
  // The fingerprint of repos.json now; none when it cannot be read.
  std::optional<RepoStoreFingerprint> RepoStoreFingerprintNow() const;
  // ---- end of repository advertisement ----

 private:
  // The credential pieces the hub client's token provider reaches; shared
  // with it, since the hub client may call it after the connection is gone.
  struct Credentials {
    Credentials(std::string server_url, Logger logger, std::shared_ptr<DaemonStatusNotifier> notifier)
        : status(std::move(notifier)),
          health([status = status] { status->Pulse(); }),
          sign_in(std::move(server_url), std::move(logger)) {}
    std::shared_ptr<DaemonStatusNotifier> status;
    std::shared_ptr<ObservedCredentialSource> source;
    DaemonCredentialHealth health;
    HubSignInTracker sign_in;
    ObservedCredentialSource::Observer observer;
  };
  static TokenProvider WatchedTokenProvider(std::shared_ptr<Credentials> credentials);

  // `first_delay`: wait on the ladder before the first attempt (a reconnect
  // after a close), so that a server that closes at once is not stormed.
  boost::asio::awaitable<Result<void>> ConnectWithRetryAsync(CancelToken cancel, bool first_delay);
  // `advertisement` becomes the one the record carried.
  boost::asio::awaitable<Result<void>> DaemonConnectAsync(std::shared_ptr<const UnattendedAdvertisement>& advertisement,
                                                          bool& accepted);
  // The Codex part of `advertisement` did not reach the server; the status
  // is pulsed when that changed what it shows.
  void CodexRegistrationFailed(const std::shared_ptr<const UnattendedAdvertisement>& advertisement);
  void AcknowledgeCodex(const std::shared_ptr<const UnattendedAdvertisement>& advertisement);
  void PulseStatus() { credentials_->status->Pulse(); }
  // Runs one disposal step; a failure is logged and the next step runs.
  boost::asio::awaitable<void> DisposeStep(std::string_view step, std::function<boost::asio::awaitable<void>()> run);
  boost::asio::awaitable<Result<void>> ReRegisterAgentsAsync();
  // Invokes `method`; the daemon's stop abandons the wait ("cancelled").
  boost::asio::awaitable<Result<std::string>> InvokeObservingShutdown(std::string method,
                                                                      signalr::HubArguments arguments);
  boost::asio::awaitable<Result<void>> AfterRegistrationAsync();
  DaemonConnect BuildRegistration(const UnattendedAdvertisement& advertisement, std::vector<std::string> repo_paths);
  void RegisterCommandHandlers();
  // Runs `raise` for a guarded command: a failure is logged with `method`.
  boost::asio::awaitable<void> Guarded(std::string_view method, std::function<boost::asio::awaitable<void>()> raise);
  void SendOneWay(std::string_view method, Result<std::string> argument);
  void OnReconnecting();
  void OnReconnected();
  void OnClosed(const std::optional<Error>& error);
  void Raise(const std::vector<std::function<void()>>& handlers, const char* failure);
  void AskWhetherServerRecords();
  boost::asio::awaitable<void> AskRecordingQuestionAsync(uint64_t generation);

  boost::asio::any_io_executor executor_;
  const DaemonConfig& config_;
  const Clock& clock_;
  Logger logger_;
  std::shared_ptr<Credentials> credentials_;
  json::Options payload_options_;
  std::unique_ptr<signalr::HubConnection> hub_;
  CancelToken stopping_;
  bool events_hooked_ = false;
  bool connect_loop_running_ = false;
  bool disposing_ = false;
  bool disposed_ = false;
  std::optional<Clock::SteadyTime> connected_at_;
  AsyncGate connect_lock_;
  AsyncGate registration_lock_;
  RegistrationGate gate_;
  RegistrationProviders providers_;
  std::vector<std::function<void()>> connection_lost_;
  std::vector<std::function<void()>> registered_;
  std::vector<std::function<void()>> sign_in_changed_;
  std::vector<LaunchHandler> launch_handlers_;
  std::vector<StopHandler> stop_handlers_;
  std::vector<StopV2Handler> stop_v2_handlers_;
  std::vector<std::function<void(const AckProcessedPrefix&)>> prefix_handlers_;
  std::vector<std::function<void(const AckResolvedCandidates&)>> candidate_handlers_;
  std::optional<AccountsSnapshotDto> sent_accounts_;
  std::optional<RepoAdvertisement> sent_repo_advertisement_;
  std::optional<std::string> machine_id_;
  bool steering_allowed_ = false;
  bool headless_enabled_ = false;
  std::function<std::vector<std::string>()> headless_vendors_;
  // The connection whose server has no DaemonUpdateCapabilities.
  std::optional<std::string> lacks_capability_update_;
  // The recording question: its answer on this connection, and a count
  // that moves at every loss so that an old question's answer is dropped.
  std::optional<bool> server_records_;
  bool recording_question_running_ = false;
  uint64_t connection_generation_ = 0;
  // Closes in a row of connections that were not stable: the ladder's
  // position for the next reconnect.
  size_t unstable_closes_ = 0;

  // ---- agent commands, status requests and answered requests ----
  void RegisterRequestHandlers();
  std::vector<InputHandler> input_handlers_;
  std::vector<RawInputHandler> raw_input_handlers_;
  std::vector<SpecialKeyHandler> special_key_handlers_;
  std::vector<ResizeHandler> resize_handlers_;
  std::vector<CompactHandler> compact_handlers_;
  std::vector<StatusReportHandler> status_handlers_;
  std::vector<StatusReport2Handler> status2_handlers_;
  ServerRequestSlots request_slots_;
};

}  // namespace drav
