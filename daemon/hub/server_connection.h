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
#include "core/base/shared.h"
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
#include "daemon/hub/hub_call_channel.h"
#include "daemon/hub/hub_calls.h"
#include "daemon/hub/hub_link_credentials.h"
#include "daemon/hub/hub_credentials.h"
#include "daemon/hub/hub_identity.h"
#include "daemon/hub/repo_paths_client.h"
#include "daemon/hub/server_command_router.h"
#include "daemon/hub/server_connection_interface.h"
#include "daemon/hub/agent_report_client.h"
#include "daemon/hub/evaluation_client.h"
#include "daemon/hub/registration_client.h"
#include "daemon/hub/relay_client.h"
#include "daemon/hub/recording_probe.h"

namespace drav {

class DaemonConfig;
struct UnattendedAdvertisement;

struct ServerConnectionOptions {
  std::shared_ptr<signalr::HubTransport> transport;  // default: Beast
};

// The agent-run events the connection's reports queue, and what posts them
// straight to the server; both shared with the service that drains the
// queue. Disposing the connection completes the queue, waits for the
// poster's loop and disposes the poster.
struct ServerRunEvents {
  Shared<AgentRunEventQueue> queue;
  Shared<IAgentRunEventPoster> poster;
};

class ServerConnection final : public IServerConnection,
                               private IHubCallsOwner,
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
  static constexpr const auto& kFirstConnectDelays = HubRetryPolicy::kDefaultLadder;

  static constexpr LogMessage kLogPostRegistrationFailed{1150959497, LogLevel::kDebug, "LogPostRegistrationFailed",
                                                         "post-registration hook failed — ignoring"};
  static constexpr LogMessage kLogEventHandlerFailed{1150959498, LogLevel::kWarning, "LogEventHandlerFailed",
                                                     "A {Event} handler failed"};
  static constexpr LogMessage kLogAccountsNotWritable{
      1150959499, LogLevel::kWarning, "LogAccountsNotWritable",
      "The accounts snapshot cannot be written ({Reason}); DaemonConnect carries none"};

  // `config`, `agents`, `disabled_sessions` and `clock` must outlive the
  // connection. `credentials` give the hub's bearer (built on the same
  // `config`, `clock` and `status`).
  // `status` is pulsed at every change a status reader can see: the link's
  // state, a registration, the credential health, the Codex transport's
  // acknowledgement or failure. `agents` answers the registration's
  // questions about the hosted agents; `disabled_sessions` which sessions
  // are not ended on the server; `headless_vendors` the vendors advertised
  // for headless prompts.
  ServerConnection(boost::asio::any_io_executor executor, const DaemonConfig& config,
                   Shared<DaemonStatusNotifier> status, IRegistrationSource& agents,
                   const IDisabledSessionCheck& disabled_sessions, Shared<const IHeadlessVendorSource> headless_vendors,
                   const Clock& clock, Shared<HubLinkCredentials> credentials, ServerRunEvents run_events,
                   ServerConnectionOptions options = {});
  ~ServerConnection() override;

  // Completes once the hub is connected and the daemon registered; the
  // reason "cancelled" when `stopping` is cancelled first, even in the
  // middle of an attempt; the server's refusal when it refuses the daemon's
  // name (after raising NameInUse on the observers). Never gives up by itself otherwise.
  // The first call installs the handlers of the server's commands and
  // requests, the requests answered by `answerers` for the connection's
  // life; a later call (one that waits for the first) changes none of them.
  boost::asio::awaitable<Result<void>> ConnectAsync(CancelToken stopping, ServerRequestAnswerers answerers) override;
  // Tears the connection down once, in three steps, each run even when an
  // earlier one failed: "event-processor" (the agent-run event queue takes
  // no more events and its posting loop is awaited), "event-queue" (posts
  // in progress end), "hub" (the hub is stopped). A close during disposal
  // does not reconnect.
  boost::asio::awaitable<void> DisposeAsync() override;

  // The connection's clients, one per feature. Each lives as long as the
  // connection; Client() hands one out sharing the connection's lifetime.
  RegistrationClient& registration() { return registration_; }
  AgentReportClient& reports() { return reports_; }
  RelayClient& relays() { return relays_; }
  EvaluationClient& evaluations() { return evaluations_; }
  RepoPathsClient& repo_paths() { return repo_paths_; }
  RecordingProbe& recording_probe() { return recording_probe_; }
  // Hears the server's no to the recording question as well (the daemon's
  // recorder); it outlives the connection's use.
  void HearRecordingRefusal(IRecordingRefusalListener& listener) { recording_refusal_.listeners.push_back(listener); }
  template <typename T>
  std::shared_ptr<T> Client(T& client) {
    return std::shared_ptr<T>(shared_from_this(), &client);
  }

  // Connected, and registered on this connection.
  bool Ready() const override;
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
  // The same, by a caller already holding the registration lock: the
  // registration goes next, and the lock is let go once it is sent.
  boost::asio::awaitable<Result<void>> RegisterAndAcknowledgeAsync(AsyncGate::Permit held);

  // Raises SignInChanged on the link's observers.
  void RaiseSignInChanged();

  // The server's commands (server_commands.h). Subscribe before
  // ConnectAsync: the subscribers decide what the registration advertises.
  void SubscribeAgentCommands(Shared<IServerAgentCommands> subscriber) {
    commands_.SubscribeAgentCommands(std::move(subscriber));
  }
  void SubscribeSteering(Shared<IServerSteeringCommands> subscriber) {
    commands_.SubscribeSteering(std::move(subscriber));
  }

  // The calls on the hub, for the connection's clients, and the one-way
  // sends of the command lane and the status reporter.
  HubCallChannel& calls() { return calls_; }
  // The bearer source, the credential health and the sign-in identity.
  const HubLinkCredentials& credentials() const { return *credentials_; }

  // A connection that lived at least this long counts as stable: the next
  // reconnect after it starts the ladder again.
  static constexpr std::chrono::seconds kStableConnection{60};

  signalr::HubConnection& hub() { return *hub_; }


  // ---- What the registration upkeep calls ----
  // Held by every registration and capability update.
  AsyncGate& registration_lock() { return registration_lock_; }
  bool HasCompactSubscriber() const { return commands_.HasSteeringSubscriber(); }
  // ---- end of what the registration upkeep calls ----


 private:
  // `first_delay`: wait on the ladder before the first attempt (a reconnect
  // after a close), so that a server that closes at once is not stormed.
  boost::asio::awaitable<Result<void>> ConnectWithRetryAsync(CancelToken cancel, bool first_delay);
  // `advertisement` becomes the one the record carried. Takes the
  // registration lock unless `held` already holds it.
  boost::asio::awaitable<Result<void>> DaemonConnectAsync(std::shared_ptr<const UnattendedAdvertisement>& advertisement,
                                                          bool& accepted, std::optional<AsyncGate::Permit> held);
  boost::asio::awaitable<Result<void>> RegisterAndAcknowledgeAsync(
      std::shared_ptr<const UnattendedAdvertisement> advertisement, std::optional<AsyncGate::Permit> held);
  std::shared_ptr<void> KeepAlive() override { return shared_from_this(); }
  boost::asio::awaitable<Result<void>> ReRegisterAgentsAsync();
  boost::asio::awaitable<Result<void>> AfterRegistrationAsync();
  DaemonConnect BuildRegistration(const UnattendedAdvertisement& advertisement, std::vector<std::string> repo_paths);
  void OnReconnecting();
  void OnReconnected();
  void OnClosed(const std::optional<Error>& error);
  // Raises `event` on every live observer; one that throws is logged.
  void Raise(void (IHubLinkObserver::*event)(), std::string_view name);
  void AskWhetherServerRecords();

  boost::asio::any_io_executor executor_;
  const DaemonConfig& config_;
  const Clock& clock_;
  Logger logger_;
  const Shared<DaemonStatusNotifier> status_;
  const Shared<HubLinkCredentials> credentials_;
  const std::unique_ptr<signalr::HubConnection> hub_;
  HubCallChannel calls_;
  bool events_hooked_ = false;
  bool connect_loop_running_ = false;
  bool disposed_ = false;
  std::optional<Clock::SteadyTime> connected_at_;
  AsyncGate connect_lock_;
  AsyncGate registration_lock_;
  RegistrationGate gate_;
  IRegistrationSource& agents_;
  std::optional<AccountsSnapshotDto> sent_accounts_;
  std::optional<std::string> machine_id_;
  // Closes in a row of connections that were not stable: the ladder's
  // position for the next reconnect.
  size_t unstable_closes_ = 0;

  const ServerRunEvents run_events_;

  // Declared last: they reach the members above.
  RegistrationClient registration_;
  AgentReportClient reports_;
  RelayClient relays_;
  EvaluationClient evaluations_;
  RepoPathsClient repo_paths_;
  ServerCommandRouter commands_;
  // Logs the server's no to the recording question.
  struct RecordingRefusal final : IRecordingRefusalListener {
    explicit RecordingRefusal(ServerConnection& connection) : owner(connection) {}
    void SaidNo() override;
    ServerConnection& owner;
    // Who hears it besides the owner, in the order they asked to: none
    // without a recorder.
    std::vector<std::reference_wrapper<IRecordingRefusalListener>> listeners;
  };
  RecordingRefusal recording_refusal_;
  // Whether the server records: asked after each registration, forgotten
  // whenever the connection drops.
  RecordingProbe recording_probe_;
};

}  // namespace drav
